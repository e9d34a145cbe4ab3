// The page in a real browser, Debian's Chromium, headless: clicked as a
// person clicks it, its map read off the canvas, its world read through
// its dump, both held against the native world for the same commands.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import {
    FAULT_MESSAGE,
    MAX_LOOPS,
    PAGE_DIR,
    canvasPixels,
    checkAgainstClicks,
    launch,
    loopsOf,
    nativeDump,
    openPage,
    pageDump,
    passes,
    passRate,
    plantFault,
    pngDifference,
    state,
    waitPasses,
    waitStopped,
} from "./helpers.mjs";

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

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
        await checkAgainstClicks(page);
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

// Clicks and waits: a button's id, a list of them clicked at once (in one
// task of the page, so in one pause), a number of passes to wait for (in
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
    {
        name: "bursts of Adds, flips and a Setup while running, several in one pause",
        steps: ["setup", "run", 4, ["add-east", "add-west", "add-north", "add-south", "add-east"],
            "crossroads-C", ["add-west", "crossroads-N", "add-north"], 12,
            ["setup", "add-north", "add-south", "crossroads-SW", "add-east"], "add-east", "add-west",
            20, ["add-north", "run", "add-south"], 26, ["stop", "add-east"], "add-west", "stopped"],
    },
];

// The ids of the window's controls among the recorded clicks.
const CONTROLS = /^(setup|run|stop|add-\w+|crossroads-\w+|slider)$/;
const controlClicks = (records) => records.filter((r) => CONTROLS.test(r.id ?? "")).map((r) => r.id);

describe("clicks against the native world", () => {
    for (const scenario of SCENARIOS) {
        test(scenario.name, async () => {
            const { page, errors } = await openPage(browser);
            for (const step of scenario.steps) {
                if (typeof step === "number") {
                    await waitPasses(page, step);
                } else if (Array.isArray(step)) {
                    await page.evaluate((ids) => ids.forEach((id) => document.getElementById(id).click()), step);
                } else if (step === "stopped") {
                    await waitStopped(page);
                } else if (step === "slider") {
                    await page.focus("#slider");
                    await page.keyboard.press("ArrowRight");
                } else {
                    await page.click("#" + step);
                }
            }
            // The world, the picture, the passes and the log: what the
            // window's loop makes of the clicks the page was given, at the
            // passes they reached it. The picture is the world as the last
            // pass drew it, before that pass's movement; clicks handled
            // after it are not drawn.
            const { records, state: { log, activeLoops } } = await checkAgainstClicks(page);
            assert.deepEqual(controlClicks(records),
                scenario.steps.flat().filter((step) => typeof step === "string" && step !== "stopped"));
            assert.equal(activeLoops, 0);
            // One Stop ends every loop, after one more pass each.
            const loops = loopsOf(log);
            assert.equal(loops.loops, 0, log.join("|"));
            assert.equal(loops.atStop.passesAfter, loops.atStop.loops, log.join("|"));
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
            await checkAgainstClicks(page);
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
            assert.equal((await state(page)).pause, "page");
            await checkAgainstClicks(page);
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
            await checkAgainstClicks(page);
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
            await broken.waitForSelector("#error-box[open]");
            const message = await broken.$eval("#error-text", (text) => text.textContent);
            assert.match(message, /the world could not be loaded/);
            await broken.click("#error-ok");
            await broken.waitForSelector("#error-box:not([open])");
            await broken.close();
        } finally {
            server.close();
        }
    });
});

describe("the loop's depth and pace", () => {
    test(`Run nests up to ${MAX_LOOPS} loops, as the window, and one Stop ends them all`, async () => {
        const { page, errors } = await openPage(browser);
        await page.click("#setup");
        for (let i = 0; i <= MAX_LOOPS; i++) {
            await page.click("#run");
        }
        const from = await passes(page);
        await waitPasses(page, from + 2);
        assert.equal((await state(page)).activeLoops, MAX_LOOPS);
        await page.click("#stop");
        await waitStopped(page);
        // The Run beyond the bound did nothing; every loop took its pass.
        const { state: { log } } = await checkAgainstClicks(page);
        assert.equal(log.filter((line) => line === "# run").length, MAX_LOOPS);
        assert.deepEqual(loopsOf(log).atStop, { loops: MAX_LOOPS, passesAfter: MAX_LOOPS });
        assert.deepEqual(errors, []);
        await page.close();
    });

    test("passes no faster than its 10 ms pause allows", async () => {
        const { page, errors } = await openPage(browser);
        await page.click("#setup");
        await page.click("#run");
        await waitPasses(page, 3);
        // Timed in the page, so that the driver's own delays do not count.
        const { made, ms } = await page.evaluate(async () => {
            const world = window.trafficsimPage.world();
            const first = world.tw_passes();
            const start = performance.now();
            await new Promise((done) => setTimeout(done, 1000));
            return { made: world.tw_passes() - first, ms: performance.now() - start };
        });
        // Loosely: a pass takes at least its pause.
        assert.ok(made <= (ms / 10) * 1.1 + 2, `${made} passes in ${ms.toFixed(0)} ms`);
        assert.ok(made > 0, "no pass in a second");
        await page.click("#stop");
        await waitStopped(page);
        await checkAgainstClicks(page);
        assert.deepEqual(errors, []);
        await page.close();
    });
});

// A fault planted in the world: in a pass (tw_pass), or in a click's
// handler (tw_add, raised by the Add that follows), with one loop or two,
// and the box closed with OK clicked, Space on OK or Escape.
const ERRORS = [
    {
        name: "in a pass of the inner of two loops ends that loop; the outer waits for OK",
        loops: 2, fault: "tw_pass", loopsBehindBox: 1, close: "Space",
    },
    {
        name: "in a pass of the only loop stops the page behind the box",
        loops: 1, fault: "tw_pass", loopsBehindBox: 0, close: "click",
    },
    {
        name: "in an Add's handler abandons that Add; both loops wait for OK",
        loops: 2, fault: "tw_add", click: "add-east", loopsBehindBox: 2, close: "Escape",
    },
];

describe("the error box", () => {
    for (const error of ERRORS) {
        test(`an error ${error.name}, nothing behind the box reachable`, async () => {
            const { page, errors } = await openPage(browser);
            await page.click("#setup");
            for (let i = 0; i < error.loops; i++) {
                await page.click("#run");
                await waitPasses(page, (await passes(page)) + 3);
            }
            await plantFault(page, error.fault);
            if (error.click) {
                await page.click("#" + error.click);
            }
            await page.waitForFunction(() => window.trafficsimPage.state().error, { timeout: 5000 });
            assert.equal(await page.$eval("#error-text", (text) => text.textContent), FAULT_MESSAGE);
            const shown = await state(page);
            assert.equal(shown.activeLoops, error.loopsBehindBox);
            assert.equal(shown.stopRequested, false);

            // While the box shows, no loop passes ...
            const held = await passes(page);
            await sleep(500);
            assert.equal(await passes(page), held, "passes ran behind the box");
            // ... no click behind it is taken ...
            const { length: before } = await page.evaluate(() => window.trafficsimTestClicks);
            for (const id of ["run", "setup", "add-north", "crossroads-C", "stop"]) {
                await page.click("#" + id);
            }
            await page.mouse.click(200, 200); // on the map
            const behind = await page.evaluate((from) => window.trafficsimTestClicks.slice(from), before);
            assert.deepEqual(controlClicks(behind), [], "clicks behind the box reached the page");
            // ... and the keyboard stays on OK, clicks or Tab.
            assert.equal(await page.evaluate(() => document.activeElement?.id), "error-ok", "a click");
            for (const key of ["Tab", "Tab", "Tab", "Shift+Tab"]) {
                const keys = key.split("+");
                for (const down of keys) {
                    await page.keyboard.down(down);
                }
                for (const up of keys.reverse()) {
                    await page.keyboard.up(up);
                }
                assert.equal(await page.evaluate(() => document.activeElement?.id), "error-ok", key);
            }
            const still = await state(page);
            assert.equal(still.error, true);
            assert.equal(still.activeLoops, error.loopsBehindBox);
            assert.equal(still.pending, 0);
            assert.equal(await passes(page), held, "passes ran behind the box");

            if (error.close === "click") {
                await page.click("#error-ok");
            } else {
                await page.keyboard.press(error.close);
            }
            await page.waitForFunction(() => !window.trafficsimPage.state().error, { timeout: 5000 });
            // The loops left go on; while none is left, clicks are handled
            // at once and a Run starts one.
            if (error.loopsBehindBox > 0) {
                await waitPasses(page, held + 3);
            } else {
                await sleep(100);
                assert.equal(await passes(page), held);
                await page.click("#add-south");
                await page.click("#run");
                await waitPasses(page, held + 3);
            }
            await page.click("#add-north");
            await page.click("#stop");
            await waitStopped(page);
            // The loop that an error ended is in the log, and the world is
            // the window's after the same clicks and error.
            const { state: { log } } = await checkAgainstClicks(page);
            const where = error.fault === "tw_pass" ? "a pass, its loop ended" : "add east";
            assert.ok(log.includes(`# error in ${where}: ${FAULT_MESSAGE}`), log.join("|"));
            assert.deepEqual(errors, []);
            await page.close();
        });
    }
});

describe("the page's log", () => {
    test("stays the same length while passes run, and keeps only its latest lines", async () => {
        const { page, errors } = await openPage(browser);
        await page.click("#setup");
        await page.click("#run");
        await waitPasses(page, 5);
        const running = (await state(page)).log.length;
        await waitPasses(page, 60);
        const { log } = await state(page);
        assert.equal(log.length, running, log.join("|"));
        assert.match(log.at(-1), /^tick \d+$/);
        await page.click("#stop");
        await waitStopped(page);
        // Thousands of clicks: the log stops growing, and its latest line
        // is the latest click.
        const clickMany = (id) =>
            page.evaluate((id) => {
                for (let i = 0; i < 3000; i++) {
                    document.getElementById(id).click();
                }
                return window.trafficsimPage.state().log;
            }, id);
        const first = await clickMany("crossroads-C");
        const second = await clickMany("add-west");
        assert.equal(second.length, first.length, "the log grew with the clicks");
        assert.ok(first.length < 3000, `${first.length} lines kept`);
        assert.equal(second.at(-1), "add west");
        await checkAgainstClicks(page);
        assert.deepEqual(errors, []);
        await page.close();
    });
});
