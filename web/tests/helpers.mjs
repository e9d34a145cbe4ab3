// What the page's tests share: Debian's Chromium driven by puppeteer-core,
// the page opened from disk, and the native world (the headless driver and
// the Python package in build/) to hold the page against.
import assert from "node:assert/strict";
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

// Every click and slider move that reaches the page, as the browser
// delivers it (ahead of the page's own handlers), with the passes its world
// had made by then: what the test did, kept apart from what the page says
// it did. A planted fault (plantFault) is noted among them.
function recordClicks() {
    const records = [];
    Object.defineProperty(window, "trafficsimTestClicks", { value: records });
    const passes = () => window.trafficsimPage?.world()?.tw_passes() ?? 0;
    for (const type of ["click", "input"]) {
        window.addEventListener(type, (event) => records.push({ id: event.target.id, passes: passes() }), true);
    }
}

// The page, loaded and its world ready, its clicks recorded; `errors`
// gathers every console error and uncaught exception from then on.
// `beforeLoad` runs in the page ahead of its own scripts.
export async function openPage(browser, url = PAGE_URL, { beforeLoad } = {}) {
    const page = await browser.newPage();
    await page.setViewport({ width: 1140, height: 640 });
    await page.evaluateOnNewDocument(recordClicks);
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
export const passes = (page) => page.evaluate(() => window.trafficsimPage.world().tw_passes());

// Waits until the world has made `passes` passes in all.
export async function waitPasses(page, passes) {
    await page.waitForFunction(
        (n) => window.trafficsimPage.world().tw_passes() >= n,
        { timeout: 30000 },
        passes,
    );
}

// Makes the next call of one of the world's functions (tw_pass, tw_add,
// ...) throw before it does anything, as a fault in it would.
export const FAULT_MESSAGE = "a planted fault";
export async function plantFault(page, name) {
    await page.evaluate(
        (name, message) => {
            const world = window.trafficsimPage.world();
            const real = world[name];
            world[name] = () => {
                world[name] = real;
                throw new Error(message);
            };
            window.trafficsimTestClicks.push({ fault: name, passes: world.tw_passes() });
        },
        name,
        FAULT_MESSAGE,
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

// What the window's loop does with the recorded clicks: the commands its
// world is told, as a driver script, for the same clicks at the same
// passes. A click that reaches the page while a loop runs waits in the
// pause of the pass under way and is handled in the message step after it;
// while none runs it is handled at once. A Run nests one more loop, up to
// MAX_LOOPS; a Stop sets the flag, and every pass with the flag set ends
// one loop. A planted fault in tw_pass fails the pass under way: it draws,
// moves nothing and ends its loop, the flag untouched; one in a command
// leaves out the next such command, the loops going on. `finalPasses` is the page's count at
// the end. Returns the script (each pass's drawing noted as "# drawn",
// which the page does not log), the passes and the loops still running.
export const MAX_LOOPS = 64;
const COMMANDS = {
    setup: ["tw_setup", "setup"],
    ...Object.fromEntries(
        ["east", "west", "north", "south"].map((d) => ["add-" + d, ["tw_add", "add " + d]]),
    ),
    ...Object.fromEntries(
        ["NW", "N", "NE", "W", "C", "E", "SW", "S", "SE"].map((c) => [
            "crossroads-" + c,
            ["tw_toggle", "toggle " + c],
        ]),
    ),
};

export function expectedOfClicks(records, finalPasses) {
    const lines = [];
    let loops = 0;
    let stop = false;
    let passes = 0;
    const faults = new Set();
    let i = 0;
    const handle = (record) => {
        if (record.fault) {
            faults.add(record.fault);
        } else if (record.id === "run") {
            if (loops < MAX_LOOPS) {
                lines.push("# run");
                loops += 1;
                stop = false;
            } else {
                lines.push(`# run refused: ${MAX_LOOPS} loops run`);
            }
        } else if (record.id === "stop") {
            lines.push("# stop");
            stop = true;
        } else if (COMMANDS[record.id]) {
            const [name, line] = COMMANDS[record.id];
            if (faults.delete(name)) {
                lines.push(`# error in ${line}: ${FAULT_MESSAGE}`);
            } else {
                lines.push(line);
            }
        }
        // The slider's handler tells the world nothing; anything else is
        // not a control of the window.
    };
    for (;;) {
        if (loops === 0) {
            if (i === records.length) {
                break;
            }
            const record = records[i++];
            if (record.passes !== passes) {
                throw new Error(`a click at pass ${record.passes} found the loops ended at pass ${passes}`);
            }
            handle(record);
            continue;
        }
        if (passes >= finalPasses && i === records.length) {
            break;
        }
        // The clicks that came during this pass's pause.
        const waiting = [];
        while (i < records.length && records[i].passes === passes) {
            waiting.push(records[i++]);
        }
        if (i < records.length && records[i].passes < passes) {
            throw new Error(`a click at pass ${records[i].passes} came after pass ${passes}`);
        }
        // A fault planted in the pause is there for the pass and the step.
        waiting.filter((record) => record.fault).forEach(handle);
        lines.push("# drawn");
        if (faults.delete("tw_pass")) {
            lines.push(`# error in a pass, its loop ended: ${FAULT_MESSAGE}`);
            loops -= 1;
        } else {
            lines.push("tick");
            passes += 1;
            if (stop) {
                loops -= 1;
            }
        }
        waiting.filter((record) => !record.fault).forEach(handle);
    }
    return { lines, passes, loops };
}

// A script's lines without the drawings, passes in a row as one line: what
// the page's log says.
export function logOf(lines) {
    const log = [];
    for (const line of lines) {
        if (line === "# drawn") {
            continue;
        }
        if (line === "tick" && log.length > 0 && log[log.length - 1].startsWith("tick ")) {
            log[log.length - 1] = "tick " + (Number(log[log.length - 1].slice(5)) + 1);
        } else {
            log.push(line === "tick" ? "tick 1" : line);
        }
    }
    return log;
}

// The page held against the window's loop for the clicks it was given: its
// loops, passes and log (as far as it keeps it), its world against the
// driver's dump after the expected commands, and its map, pixel for pixel,
// against what render() draws after those up to the last drawing (black
// before any). Returns what it saw and expected.
export async function checkAgainstClicks(page) {
    const seen = await page.evaluate(() => ({
        records: window.trafficsimTestClicks.slice(),
        passes: window.trafficsimPage.world().tw_passes(),
        state: window.trafficsimPage.state(),
    }));
    const expected = expectedOfClicks(seen.records, seen.passes);
    assert.equal(seen.state.activeLoops, expected.loops, "loops running");
    assert.equal(seen.passes, expected.passes, "passes");
    const log = logOf(expected.lines);
    assert.equal(seen.state.logLeftOut + seen.state.log.length, log.length, "lines logged");
    assert.deepEqual(seen.state.log, log.slice(seen.state.logLeftOut));
    assert.equal(await pageDump(page), nativeDump(scriptOf(expected.lines)));
    const drawings = expected.lines.lastIndexOf("# drawn");
    const canvas = await canvasPixels(page);
    if (drawings < 0) {
        assert.ok(canvas.every((value, i) => i % 4 !== 3 || value === 0), "the map drew without a pass");
    } else {
        const drawn = scriptOf(expected.lines.slice(0, drawings));
        assert.equal(firstDifference(canvas, nativeRender(drawn)), null);
    }
    return { ...seen, expected };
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
        } else if (line.startsWith("tick ")) {
            for (let n = Number(line.slice(5)); n > 0; n--) {
                if (atStop) {
                    atStop.passesAfter += 1;
                }
                if (stop) {
                    loops -= 1;
                }
            }
        } else if (line.startsWith("# error in a pass")) {
            loops -= 1;
        }
    }
    return { loops, atStop };
}
