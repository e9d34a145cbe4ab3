// The page's pass against the native one: the same source (web/PassCost.cpp)
// built natively (build-web-native/pass_cost) and into the page's
// WebAssembly, run in Debian's Chromium, headless. Each round runs both, in
// turn, 200,000 full-table passes each (the native side the median of its
// five runs), and takes page / native within the round; prints the median
// of the rounds with their range, and the page's size.
//
//   bash scripts/web.sh --build && (cd web && npm ci)
//   node bench/web_pass_cost.mjs [ROUNDS]
import { execFileSync } from "node:child_process";
import { readdirSync, statSync } from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";

const root = path.resolve(import.meta.dirname, "..");
const require = createRequire(path.join(root, "web", "package.json"));
const puppeteer = require("puppeteer-core");

const rounds = Number(process.argv[2] ?? 5);
const native = path.join(root, "build-web-native", "pass_cost");
const pageDir = path.join(root, "build-web");

const browser = await puppeteer.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox"],
});
const page = await browser.newPage();
await page.goto(pathToFileURL(path.join(pageDir, "index.html")).href);
await page.waitForFunction(() => window.trafficsimPage && window.trafficsimPage.ready);

const ratios = [];
const pageTimes = [];
const nativeTimes = [];
for (let round = 0; round < rounds; round++) {
    const nativeNs = Number(execFileSync(native, { encoding: "utf8" }));
    const pageNs = await page.evaluate(() => {
        const world = window.trafficsimPage.world();
        const runs = Array.from({ length: 5 }, () => world.tw_pass_cost(200000));
        return runs.sort((a, b) => a - b)[2];
    });
    nativeTimes.push(nativeNs);
    pageTimes.push(pageNs);
    ratios.push(pageNs / nativeNs);
}
await browser.close();

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const bytes = readdirSync(pageDir).reduce((sum, name) => sum + statSync(path.join(pageDir, name)).size, 0);
console.log(
    `web: full-table pass in the page / native ${median(ratios).toFixed(2)} ` +
        `(range ${Math.min(...ratios).toFixed(2)} to ${Math.max(...ratios).toFixed(2)}, ${rounds} rounds); ` +
        `page ${median(pageTimes).toFixed(0)} ns, native ${median(nativeTimes).toFixed(0)} ns; ` +
        `the page ${bytes} bytes uncompressed`,
);
