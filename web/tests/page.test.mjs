// The page in a real browser, Debian's Chromium, headless: clicked as a
// person clicks it, its map read off the canvas, its world read through
// its dump, both held against the native world for the same commands.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import {
    PAGE_DIR,
    canvasPixels,
    firstDifference,
    launch,
    loopsOf,
    nativeDump,
    nativeRender,
    openPage,
    pageDump,
    passRate,
    pngDifference,
    scriptOf,
    state,
    waitPasses,
    waitStopped,
} from "./helpers.mjs";

let browser;
before(async () => {
    browser = await launch();
});
after(async () => {
    await browser?.close();
});

describe("the page from disk", () => {
    test("loads without a console error, its map black until the first Run", async () => {
        const { page, errors } = await openPage(browser);
        const black = (pixels) => pixels.every((value, i) => i % 4 !== 3 || value === 0);
        assert.ok(black(await canvasPixels(page)), "the map drew before any Run");
        // Setup and an Add while stopped change the world, not the picture.
        await page.click("#setup");
        await page.click("#add-east");
        assert.ok(black(await canvasPixels(page)), "the map drew without a pass");
        assert.match(await pageDump(page), /^state tick=0 signal_ticks=0 vehicle_count=51\n/);
        const background = await page.$eval("#window", (w) => getComputedStyle(w).backgroundColor);
        assert.equal(background, "rgb(0, 0, 0)");
        assert.deepEqual(errors, []);
        await page.close();
    });
});

describe("the page's controls", () => {
    test("take the focus in the window's tab order", async () => {
        const { page, errors } = await openPage(browser);
        const order = ["setup", "run", "stop", "add-east", "add-west", "add-north", "add-south",
            ...["NW", "N", "NE", "W", "C", "E", "SW", "S", "SE"].map((name) => "crossroads-" + name),
            "slider"];
        const seen = [];
        for (let i = 0; i < order.length; i++) {
            await page.keyboard.press("Tab");
            seen.push(await page.evaluate(() => document.activeElement.id));
        }
        assert.deepEqual(seen, order);
        // Space on a focused button clicks it, as in the window.
        await page.focus("#setup");
        await page.keyboard.press("Space");
        assert.match(await pageDump(page), /^state tick=0 signal_ticks=0 vehicle_count=50\ngrid\n0*1/);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("the slider has a tick at every value, below it", async () => {
        const { page, errors } = await openPage(browser);
        const slider = await page.$("#slider");
        const { min, max, ticks } = await slider.evaluate((input) => ({
            min: Number(input.min),
            max: Number(input.max),
            ticks: input.list ? [...input.list.options].map((option) => Number(option.value)) : [],
        }));
        assert.deepEqual(ticks, Array.from({ length: max - min + 1 }, (_, i) => min + i));
        // The ticks as drawn: the slider against itself without its list,
        // which differ below the track only, from end to end.
        const box = await slider.boundingBox();
        const withTicks = await page.screenshot({ clip: box, encoding: "base64" });
        await slider.evaluate((input) => input.removeAttribute("list"));
        const without = await page.screenshot({ clip: box, encoding: "base64" });
        const drawn = await pngDifference(page, withTicks, without);
        assert.ok(drawn, "no tick marks drawn");
        assert.ok(drawn.top > box.height / 2, `ticks from row ${drawn.top} of ${box.height}`);
        assert.ok(drawn.left < box.width * 0.2 && drawn.right > box.width * 0.8,
            `ticks from column ${drawn.left} to ${drawn.right} of ${box.width}`);
        assert.deepEqual(errors, []);
        await page.close();
    });
});

// Clicks and waits: a button's id, or a number of passes to wait for (in
// all, since the page opened), or "stopped" to wait for every loop to end.
const SCENARIOS = [
    {
        name: "Setup, Adds and flips while running",
        steps: ["setup", "add-east", "add-north", "crossroads-C", "run", 10,
            "crossroads-NW", "add-south", "add-west", "crossroads-SE", 25, "stop", "stopped"],
        screenshot: true,
    },
    {
        name: "a Run inside a Run, one Stop ending both",
        steps: ["setup", "run", 5, "add-west", "crossroads-E", "run", 15, "add-north", "stop",
            "stopped"],
    },
    {
        name: "Stop while stopped, Run before Setup, Setup while running",
        steps: ["stop", "run", 5, "setup", 9, "crossroads-S", "stop", "stopped"],
    },
    {
        name: "Stop and Run again, Setup keeping added vehicles, the slider",
        steps: ["setup", "add-east", "add-east", "add-south", "run", 6, "stop", "stopped", "run", 12,
            "slider", "setup", 18, "stop", "stopped"],
    },
    {
        name: "clicks after the final Stop change the world, not the picture",
        steps: ["setup", "add-east", "run", 8, "stop", "stopped", "setup", "add-south", "crossroads-W",
            "add-north"],
    },
];

describe("clicks against the native world", () => {
    for (const scenario of SCENARIOS) {
        test(scenario.name, async () => {
            const { page, errors } = await openPage(browser);
            for (const step of scenario.steps) {
                if (typeof step === "number") {
                    await waitPasses(page, step);
                } else if (step === "stopped") {
                    await waitStopped(page);
                } else if (step === "slider") {
                    await page.focus("#slider");
                    await page.keyboard.press("ArrowRight");
                } else {
                    await page.click("#" + step);
                }
            }
            const { log, activeLoops } = await state(page);
            assert.equal(activeLoops, 0);
            // One Stop ends every loop, after one more pass each.
            const loops = loopsOf(log);
            assert.equal(loops.loops, 0, log.join("|"));
            assert.equal(loops.atStop.passesAfter, loops.atStop.loops, log.join("|"));

            // The world: the driver's dump after the same commands.
            assert.equal(await pageDump(page), nativeDump(scriptOf(log)));
            // The picture is the world as the last pass drew it, before that
            // pass's movement; clicks handled after it are not drawn.
            const drawn = log.slice(0, log.lastIndexOf("tick"));
            const difference = firstDifference(await canvasPixels(page), nativeRender(scriptOf(drawn)));
            assert.equal(difference, null);
            assert.deepEqual(errors, []);
            if (scenario.screenshot && process.env.TRAFFICSIM_WEB_SCREENSHOT) {
                await page.screenshot({ path: process.env.TRAFFICSIM_WEB_SCREENSHOT });
            }
            await page.close();
        });
    }
});

describe("the page behind another tab", () => {
    test("keeps its pace, with the browser's throttling of hidden pages left on", async () => {
        const throttled = await launch({ throttled: true });
        try {
            const { page, errors } = await openPage(throttled);
            assert.equal((await state(page)).pause, "worker");
            await page.click("#setup");
            await page.click("#run");
            await waitPasses(page, 1);
            const visible = await passRate(page, 2000);
            const front = await throttled.newPage();
            await front.bringToFront();
            assert.equal(await page.evaluate(() => document.visibilityState), "hidden");
            // On the page's own timers it would pass about once a second.
            const hidden = await passRate(page, 3000);
            assert.ok(hidden >= visible / 2, `${hidden} passes a second hidden, ${visible} visible`);
            await page.bringToFront();
            await page.click("#stop");
            await waitStopped(page);
            assert.equal(await pageDump(page), nativeDump(scriptOf((await state(page)).log)));
            assert.deepEqual(errors, []);
        } finally {
            await throttled.close();
        }
    });
});

// Where the pause's worker cannot be had, the page's own timer times it.
const WITHOUT_WORKER = [
    {
        name: "none can be made",
        beforeLoad: () => {
            window.Worker = function () {
                throw new DOMException("refused", "SecurityError");
            };
        },
    },
    {
        name: "it fails in the first pause",
        beforeLoad: () => {
            window.Worker = class {
                postMessage() {
                    setTimeout(() => this.onerror(new Event("error", { cancelable: true })), 0);
                }
                terminate() {}
            };
        },
    },
];

describe("the page without a worker", () => {
    for (const { name, beforeLoad } of WITHOUT_WORKER) {
        test(`runs on its own timer where ${name}`, async () => {
            const { page, errors } = await openPage(browser, undefined, { beforeLoad });
            await page.click("#setup");
            await page.click("#run");
            await waitPasses(page, 5);
            await page.click("#stop");
            await waitStopped(page);
            const { log, pause } = await state(page);
            assert.equal(pause, "page");
            assert.equal(await pageDump(page), nativeDump(scriptOf(log)));
            assert.deepEqual(errors, []);
            await page.close();
        });
    }
});

// A small random generator of our own, so that every run draws the same
// sequences (mulberry32).
function randomOf(seed) {
    let a = seed >>> 0;
    return () => {
        a = (a + 0x6d2b79f5) >>> 0;
        let t = a;
        t = Math.imul(t ^ (t >>> 15), t | 1);
        t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
        return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
}

const DIRECTIONS = ["east", "west", "north", "south"];
const CROSSROADS = ["NW", "N", "NE", "W", "C", "E", "SW", "S", "SE"];

// A sequence of commands: [kind, argument] pairs the page's world takes
// through its exported functions, and the same as a driver script.
function randomSequence(random) {
    const commands = random() < 0.85 ? [["setup", 0]] : [];
    const length = Math.floor(random() * 80);
    for (let i = 0; i < length; i++) {
        const r = random();
        if (r < 0.05) {
            commands.push(["setup", 0]);
        } else if (r < 0.45) {
            commands.push(["add", Math.floor(random() * 4)]);
        } else if (r < 0.6) {
            commands.push(["toggle", Math.floor(random() * 9)]);
        } else {
            commands.push(["tick", 1 + Math.floor(random() * (random() < 0.1 ? 400 : 30))]);
        }
    }
    return commands;
}

function scriptOfCommands(commands) {
    return commands
        .map(([kind, value]) =>
            kind === "add" ? `add ${DIRECTIONS[value]}\n`
            : kind === "toggle" ? `toggle ${CROSSROADS[value]}\n`
            : kind === "tick" ? `tick ${value}\n`
            : "setup\n")
        .join("");
}

describe("the page's world", () => {
    test("equals the driver's after 200 random command sequences", async () => {
        const { page, errors } = await openPage(browser);
        const random = randomOf(31);
        const sequences = Array.from({ length: 200 }, () => randomSequence(random));
        const dumps = await page.evaluate((all) => {
            const world = window.trafficsimPage.world();
            return all.map((commands) => {
                world.tw_reset();
                for (const [kind, value] of commands) {
                    if (kind === "setup") {
                        world.tw_setup();
                    } else if (kind === "add") {
                        world.tw_add(value);
                    } else if (kind === "toggle") {
                        world.tw_toggle(value);
                    } else {
                        for (let i = 0; i < value; i++) {
                            world.tw_pass();
                        }
                    }
                }
                return window.trafficsimPage.dump();
            });
        }, sequences);
        sequences.forEach((commands, i) => {
            assert.equal(dumps[i], nativeDump(scriptOfCommands(commands)), `sequence ${i}`);
        });
        assert.deepEqual(errors, []);
        await page.close();
    });
});

describe("the page over HTTP", () => {
    test("serves and runs as from disk, and says so when its world cannot load", async () => {
        const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };
        const server = createServer(async (request, response) => {
            const name = request.url === "/" ? "index.html" : path.basename(request.url);
            try {
                const body = await readFile(path.join(PAGE_DIR, name));
                response.writeHead(200, { "content-type": types[path.extname(name)] ?? "text/plain" });
                response.end(body);
            } catch {
                response.writeHead(404).end();
            }
        });
        await new Promise((done) => server.listen(0, "127.0.0.1", done));
        const address = `http://127.0.0.1:${server.address().port}`;
        try {
            const { page, errors } = await openPage(browser, `${address}/`);
            assert.equal((await state(page)).pause, "worker");
            await page.click("#setup");
            await page.click("#run");
            await waitPasses(page, 3);
            await page.click("#stop");
            await waitStopped(page);
            const { log } = await state(page);
            assert.equal(await pageDump(page), nativeDump(scriptOf(log)));
            assert.deepEqual(errors, []);
            await page.close();

            // A page whose module is missing says so in its error box.
            const broken = await browser.newPage();
            await broken.setRequestInterception(true);
            broken.on("request", (request) =>
                request.url().endsWith("/trafficsim.js")
                    ? request.respond({ status: 404, body: "" })
                    : request.continue());
            await broken.goto(`${address}/`);
            await broken.waitForSelector("#error-box:not([hidden])");
            const message = await broken.$eval("#error-text", (text) => text.textContent);
            assert.match(message, /the world could not be loaded/);
            await broken.click("#error-ok");
            assert.equal(await broken.$eval("#error-box", (box) => box.hidden), true);
            await broken.close();
        } finally {
            server.close();
        }
    });
});
