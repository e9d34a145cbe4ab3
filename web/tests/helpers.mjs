// What the page's tests share: Debian's Chromium driven by puppeteer-core,
// the page opened from disk, and the native world (the headless driver and
// the Python package in build/) to hold the page against.
import { spawnSync } from "node:child_process";
import path from "node:path";
import { pathToFileURL } from "node:url";

import puppeteer from "puppeteer-core";

export const ROOT = process.env.TRAFFICSIM_ROOT ?? path.resolve(import.meta.dirname ?? ".", "../..");
export const PAGE_DIR = path.join(ROOT, "build-web");
export const PAGE_URL = pathToFileURL(path.join(PAGE_DIR, "index.html")).href;
const DRIVER = path.join(ROOT, "build/bin/trafficsim-headless");
const PYTHON_PATH = path.join(ROOT, "build/python");

// Puppeteer turns off Chromium's holding back of pages in hidden tabs
// (their timers run about once a second there); `throttled` leaves it on,
// as in a person's browser.
const THROTTLING_FLAGS = [
    "--disable-background-timer-throttling",
    "--disable-renderer-backgrounding",
    "--disable-backgrounding-occluded-windows",
];

export async function launch({ throttled = false } = {}) {
    return puppeteer.launch({
        executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
        headless: true,
        // Root has no user namespace for Chromium's sandbox. Nothing else
        // is let through: a page opened from disk gets what it would get in
        // a person's browser.
        args: ["--no-sandbox"],
        ignoreDefaultArgs: throttled ? THROTTLING_FLAGS : [],
    });
}

// The page, loaded and its world ready; `errors` gathers every console
// error and uncaught exception from then on. `beforeLoad` runs in the page
// ahead of its own scripts.
export async function openPage(browser, url = PAGE_URL, { beforeLoad } = {}) {
    const page = await browser.newPage();
    await page.setViewport({ width: 1140, height: 640 });
    if (beforeLoad) {
        await page.evaluateOnNewDocument(beforeLoad);
    }
    const errors = [];
    page.on("console", (message) => {
        if (message.type() === "error") {
            errors.push(message.text());
        }
    });
    page.on("pageerror", (error) => errors.push(String(error)));
    page.on("requestfailed", (request) => errors.push("failed: " + request.url()));
    await page.goto(url);
    await page.waitForFunction(() => window.trafficsimPage && window.trafficsimPage.ready);
    return { page, errors };
}

export const state = (page) => page.evaluate(() => window.trafficsimPage.state());
export const pageDump = (page) => page.evaluate(() => window.trafficsimPage.dump());

export async function waitPasses(page, passes) {
    await page.waitForFunction(
        (n) => window.trafficsimPage.state().log.filter((line) => line === "tick").length >= n,
        { timeout: 30000 },
        passes,
    );
}

// Passes a second over the next `ms` milliseconds.
export async function passRate(page, ms) {
    const passes = () => page.evaluate(() => window.trafficsimPage.world().tw_passes());
    const first = await passes();
    const start = performance.now();
    await new Promise((done) => setTimeout(done, ms));
    const last = await passes();
    return ((last - first) * 1000) / (performance.now() - start);
}

export async function waitStopped(page) {
    await page.waitForFunction(() => window.trafficsimPage.state().activeLoops === 0, {
        timeout: 30000,
    });
}

// The map canvas's pixels, RGBA row by row.
export async function canvasPixels(page) {
    const encoded = await page.evaluate(() => {
        const canvas = document.getElementById("map");
        const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
        let text = "";
        for (let i = 0; i < data.length; i += 0x8000) {
            text += String.fromCharCode(...data.subarray(i, i + 0x8000));
        }
        return btoa(text);
    });
    return Buffer.from(encoded, "base64");
}

// The box around the pixels that differ between two PNG pictures of one
// size, { left, top, right, bottom } (right and bottom outside it), or null.
// The page decodes them.
export async function pngDifference(page, first, second) {
    return page.evaluate(
        async (pictures) => {
            const pixels = await Promise.all(
                pictures.map(async (base64) => {
                    const bitmap = await createImageBitmap(
                        await (await fetch("data:image/png;base64," + base64)).blob(),
                    );
                    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
                    const context = canvas.getContext("2d");
                    context.drawImage(bitmap, 0, 0);
                    return context.getImageData(0, 0, bitmap.width, bitmap.height);
                }),
            );
            const [a, b] = pixels;
            let box = null;
            for (let y = 0; y < a.height; y++) {
                for (let x = 0; x < a.width; x++) {
                    const i = (y * a.width + x) * 4;
                    if ([0, 1, 2, 3].some((c) => a.data[i + c] !== b.data[i + c])) {
                        box ??= { left: x, top: y, right: x + 1, bottom: y + 1 };
                        box.left = Math.min(box.left, x);
                        box.right = Math.max(box.right, x + 1);
                        box.bottom = y + 1;
                    }
                }
            }
            return box;
        },
        [first, second],
    );
}

// The page's log as a script for the driver: its lines, in order.
export const scriptOf = (lines) => lines.map((line) => line + "\n").join("");

// What the driver prints for the script.
export function nativeDump(script) {
    const run = spawnSync(DRIVER, ["--no-progress"], { input: script + "dump\n", encoding: "utf8" });
    if (run.status !== 0) {
        throw new Error(`the driver failed (${run.status}): ${run.stderr}`);
    }
    return run.stdout;
}

// The map the Python package's render() draws after the script: RGB rows,
// black where no cell is drawn.
export function nativeRender(script) {
    const code =
        "import sys, trafficsim\n" +
        "trafficsim.run_script(sys.stdin.read())\n" +
        "sys.stdout.buffer.write(trafficsim.render().tobytes())\n";
    const run = spawnSync("/usr/bin/python3", ["-c", code], {
        input: script,
        env: { ...process.env, PYTHONPATH: PYTHON_PATH },
        maxBuffer: 1 << 24,
    });
    if (run.status !== 0) {
        throw new Error(`render() failed (${run.status}): ${run.stderr}`);
    }
    return run.stdout;
}

// The first pixel where the canvas (RGBA, transparent showing the page's
// black) and the native picture (RGB) differ, or null.
export function firstDifference(rgba, rgb, width = 500) {
    for (let i = 0, j = 0; j < rgb.length; i += 4, j += 3) {
        const seen = rgba[i + 3] === 0 ? [0, 0, 0] : [rgba[i], rgba[i + 1], rgba[i + 2]];
        if (seen[0] !== rgb[j] || seen[1] !== rgb[j + 1] || seen[2] !== rgb[j + 2]) {
            const pixel = j / 3;
            return `pixel (${pixel % width}, ${Math.floor(pixel / width)}): page ${seen}, native ${[
                rgb[j],
                rgb[j + 1],
                rgb[j + 2],
            ]}`;
        }
    }
    return null;
}

// Replays the loop's rules over a log: a Run enters one more loop and
// clears the flag, a Stop sets it, and a pass with the flag set is its
// loop's last. Returns the loops still running and, for the last Stop, how
// many loops ran when it was handled and how many passes followed it.
export function loopsOf(log) {
    let loops = 0;
    let stop = false;
    let atStop = null;
    for (const line of log) {
        if (line === "# run") {
            loops += 1;
            stop = false;
        } else if (line === "# stop") {
            stop = true;
            atStop = { loops, passesAfter: 0 };
        } else if (line === "tick") {
            if (atStop) {
                atStop.passesAfter += 1;
            }
            if (stop) {
                loops -= 1;
            }
        }
    }
    return { loops, atStop };
}
