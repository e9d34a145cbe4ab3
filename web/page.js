// The window, in a page: the controls, the tick loop and the map, over the
// world compiled to WebAssembly (trafficsim.js).
//
// The window's loop runs on its one thread and handles clicks between two
// passes: a pass is the handling of every waiting click, a 10 ms pause, the
// drawing, the movement and the signal clock. Run while running nests one
// more loop inside the click's handling; Stop sets a flag each loop reads
// before its pass, so one Stop ends every loop after one more pass each,
// innermost first. A page cannot block in a loop, so here the loops are a
// stack of states driven by timers, and clicks wait in a queue for the
// innermost loop's next message step: the world sees the same commands and
// passes, in the same order, as the window's would for the same clicks at
// the same passes. An error shows in a modal box, as in the window, and
// holds the page until OK: an error in a pass ends that pass's loop, one in
// a click's handler abandons that handler, and in either case the loops
// outside and the clicks still waiting go on only when the box is closed.
"use strict";

(function () {
    // Nested loops beyond this depth are refused: a further Run does nothing.
    const MAX_ACTIVE_LOOPS = 64;
    const PAUSE_MS = 10;
    const MAP_WIDTH = 500;
    const MAP_HEIGHT = 400;
    const DIRECTIONS = ["east", "west", "north", "south"];
    const CROSSROADS = ["NW", "N", "NE", "W", "C", "E", "SW", "S", "SE"];
    const CHART_PASSES = 200;

    let world = null; // the module's exports, once loaded
    const pending = []; // clicks not yet handled
    let activeLoops = 0;
    let stopRequested = false;
    let handling = false; // a message step is running
    // What the world was told, in the headless driver's words: "setup",
    // "add east", "toggle C", "tick N" for N passes in a row, with Run,
    // Stop, a refused Run and errors as they were handled in comments
    // ("# run", "# stop", ...). Passes in a row make one line, so a page
    // left running adds nothing, and only the last LOG_LINES lines are
    // kept, so clicking for hours does not fill the memory either.
    const LOG_LINES = 1000;
    const TICKS_PER_LINE = 100000000; // the most one driver command takes
    const log = [];
    let logLeftOut = 0; // lines dropped from the front
    const moving = [];
    const waiting = [];

    const map = document.getElementById("map");
    const mapContext = map.getContext("2d");
    const chart = document.getElementById("chart");
    const chartContext = chart.getContext("2d");

    // --- The log -----------------------------------------------------------

    // One more line of the log; a pass adds to the count of the passes
    // before it where nothing came between them.
    function note(line) {
        const last = log.length - 1;
        if (line === "tick" && last >= 0 && log[last].startsWith("tick ")) {
            const passes = Number(log[last].slice(5));
            if (passes < TICKS_PER_LINE) {
                log[last] = "tick " + (passes + 1);
                return;
            }
        }
        log.push(line === "tick" ? "tick 1" : line);
        if (log.length > LOG_LINES) {
            log.shift();
            logLeftOut += 1;
        }
    }

    // --- The error box ----------------------------------------------------

    // The window's error box is modal: nothing behind it can be clicked or
    // reached with Tab, and whatever raised the error waits until the box
    // is closed. Here the box is a dialog shown modal, which makes the rest
    // of the page inert; Tab stays on OK, its one control; and `then`, what
    // was to follow the error, runs only when the box closes (OK, or
    // Escape as in the window's). Nothing that can raise an error runs
    // while the box shows, so there is never a second one.
    const errorBox = document.getElementById("error-box");
    const errorOk = document.getElementById("error-ok");
    let afterError = null;

    function showError(message, then = null) {
        document.getElementById("error-text").textContent = message;
        afterError = then;
        errorBox.showModal();
        errorOk.focus();
    }
    errorOk.addEventListener("click", () => errorBox.close());
    // The focus stays on OK: a click on the box or around it does not take
    // it, and Tab brings it back there.
    errorBox.addEventListener("mousedown", (event) => {
        if (event.target !== errorOk) {
            event.preventDefault();
        }
    });
    errorBox.addEventListener("keydown", (event) => {
        if (event.key === "Tab") {
            event.preventDefault();
            errorOk.focus();
        }
    });
    errorBox.addEventListener("close", () => {
        const then = afterError;
        afterError = null;
        then?.();
    });

    const messageOf = (error) => String(error && error.message ? error.message : error);
    // An error's message as one line of the log.
    const logged = (message) => message.replace(/[\u0000-\u001f\u007f]+/g, " ").slice(0, 200);

    // --- The pause --------------------------------------------------------

    // The pause of each pass. A page's own timers are held back to about one
    // a second while its tab is hidden, and the passes with them; a
    // dedicated worker's timers are not, so the worker times the pause and
    // the page keeps its pace behind another tab, as the window does when
    // minimised. The worker comes from a Blob URL, which a page opened from
    // disk may use too. Where no worker can be made, or it fails to start,
    // the page's own timer times the pause instead.
    const pauseTimer = (() => {
        let worker = null;
        let resume = null; // what the pause under way leads to
        const onPage = (then) => setTimeout(then, PAUSE_MS);
        const fallBack = () => {
            worker.terminate();
            worker = null;
            if (resume !== null) {
                const then = resume;
                resume = null;
                onPage(then);
            }
        };
        try {
            const source = "onmessage = (event) => setTimeout(() => postMessage(null), event.data);";
            worker = new Worker(URL.createObjectURL(new Blob([source], { type: "text/javascript" })));
            worker.onmessage = () => {
                const then = resume;
                resume = null;
                then?.();
            };
            worker.onerror = (event) => {
                event.preventDefault();
                fallBack();
            };
        } catch {
            worker = null;
        }
        return {
            // Calls `then` once, PAUSE_MS from now. One pause at a time.
            pause(then) {
                if (worker === null) {
                    onPage(then);
                    return;
                }
                resume = then;
                worker.postMessage(PAUSE_MS);
            },
            kind: () => (worker === null ? "page" : "worker"),
        };
    })();

    // --- What each click does --------------------------------------------

    // A click in the log's words.
    function describe(click) {
        switch (click.kind) {
            case "add":
                return "add " + DIRECTIONS[click.index];
            case "toggle":
                return "toggle " + CROSSROADS[click.index];
            default:
                return click.kind;
        }
    }

    // A click's handler: one call into the world, or the loop's flag.
    function handle(click) {
        switch (click.kind) {
            case "setup":
                world.tw_setup();
                note("setup");
                break;
            case "add":
                world.tw_add(click.index);
                note(describe(click));
                break;
            case "toggle":
                world.tw_toggle(click.index);
                note(describe(click));
                break;
            case "stop":
                stopRequested = true;
                note("# stop");
                break;
            case "slider":
                // The slider's handler only lets waiting clicks be
                // handled, which the message step is doing anyway.
                break;
            default:
                throw new Error("unknown click " + click.kind);
        }
    }

    // The innermost loop's message step, or the page's own handling while
    // no loop runs: every waiting click in turn. A Run enters a loop there
    // and leaves the rest of the clicks to it; the step goes on with them
    // when that loop has ended. A handler's error leaves the rest of them,
    // and the pass, to when its box is closed.
    function messageStep() {
        handling = true;
        try {
            while (pending.length > 0) {
                const click = pending.shift();
                if (click.kind === "run") {
                    if (activeLoops < MAX_ACTIVE_LOOPS) {
                        note("# run");
                        enterLoop();
                        return;
                    }
                    note("# run refused: " + MAX_ACTIVE_LOOPS + " loops run");
                    continue;
                }
                try {
                    handle(click);
                } catch (error) {
                    note("# error in " + describe(click) + ": " + logged(messageOf(error)));
                    showError(messageOf(error), messageStep);
                    return;
                }
            }
        } finally {
            handling = false;
        }
        if (activeLoops > 0) {
            pauseTimer.pause(finishPass);
        }
    }

    function enterLoop() {
        activeLoops += 1;
        stopRequested = false;
        beginPass();
    }

    // The top of the innermost loop: it ends when Stop was asked for, and
    // the loop outside it goes on with its message step.
    function beginPass() {
        if (stopRequested) {
            activeLoops -= 1;
            messageStep();
            return;
        }
        messageStep();
    }

    // After the pause: the drawing, the movement and the clock.
    function finishPass() {
        try {
            draw();
            world.tw_pass();
            note("tick");
            record();
        } catch (error) {
            // An error ends the loop it was raised in, the flag untouched.
            // The loop outside, whose message step ran the Run, goes on with
            // that step once the box is closed, as the window's does when
            // its error box returns.
            activeLoops -= 1;
            note("# error in a pass, its loop ended: " + logged(messageOf(error)));
            showError(messageOf(error), messageStep);
            return;
        }
        beginPass();
    }

    function click(kind, index) {
        pending.push({ kind, index });
        // While no loop runs, the page handles a click at once, as the
        // window's own message loop does; a loop takes it at its next step,
        // and an error box that shows holds it until it is closed.
        if (activeLoops === 0 && !handling && !errorBox.open && world !== null) {
            messageStep();
        }
    }

    // --- Drawing ------------------------------------------------------------

    function draw() {
        const pointer = world.tw_draw();
        const pixels = new Uint8ClampedArray(world.HEAPU8.buffer, pointer, MAP_WIDTH * MAP_HEIGHT * 4);
        mapContext.putImageData(new ImageData(pixels, MAP_WIDTH, MAP_HEIGHT), 0, 0);
    }

    // The measures beside the map: moving and waiting vehicles of the last
    // passes as a chart, the crossings and passes so far as figures.
    function record() {
        moving.push(world.tw_moving());
        waiting.push(world.tw_waiting());
        if (moving.length > CHART_PASSES) {
            moving.shift();
            waiting.shift();
        }
        document.getElementById("crossings").textContent = world.tw_crossings().toLocaleString("en");
        document.getElementById("passes").textContent = world.tw_passes().toLocaleString("en");
        document.getElementById("moving").textContent = String(moving[moving.length - 1]);
        document.getElementById("waiting").textContent = String(waiting[waiting.length - 1]);
        drawChart();
    }

    function drawChart() {
        const width = chart.width;
        const height = chart.height;
        chartContext.fillStyle = "#101010";
        chartContext.fillRect(0, 0, width, height);
        const largest = Math.max(10, ...moving, ...waiting);
        const line = (values, colour) => {
            chartContext.strokeStyle = colour;
            chartContext.lineWidth = 1.5;
            chartContext.beginPath();
            values.forEach((value, i) => {
                const x = (i / (CHART_PASSES - 1)) * (width - 1);
                const y = height - 1 - (value / largest) * (height - 4);
                if (i === 0) {
                    chartContext.moveTo(x, y);
                } else {
                    chartContext.lineTo(x, y);
                }
            });
            chartContext.stroke();
        };
        line(moving, "#a6caf0");
        line(waiting, "#ff6060");
    }

    // --- The controls -------------------------------------------------------

    document.getElementById("setup").addEventListener("click", () => click("setup"));
    document.getElementById("run").addEventListener("click", () => click("run"));
    document.getElementById("stop").addEventListener("click", () => click("stop"));
    DIRECTIONS.forEach((direction, i) => {
        document.getElementById("add-" + direction).addEventListener("click", () => click("add", i));
    });
    CROSSROADS.forEach((name, i) => {
        document.getElementById("crossroads-" + name).addEventListener("click", () => click("toggle", i));
    });
    document.getElementById("slider").addEventListener("input", () => click("slider"));
    // A tick at every value, below the slider, as the window's track bar
    // has: the browser draws one for each option of the slider's list.
    const slider = document.getElementById("slider");
    for (let value = Number(slider.min); value <= Number(slider.max); value += Number(slider.step)) {
        const option = document.createElement("option");
        option.value = String(value);
        slider.list.append(option);
    }

    // For tests and for the curious: the loop's state, what times its pause
    // ("worker" or "page"), whether the error box shows, what the world was
    // told lately (and how many earlier lines were dropped), and the
    // world's own state as the driver's dump prints it.
    window.trafficsimPage = {
        state: () => ({
            activeLoops,
            stopRequested,
            pending: pending.length,
            pause: pauseTimer.kind(),
            error: errorBox.open,
            log: log.slice(),
            logLeftOut,
        }),
        dump: () => world.UTF8ToString(world.tw_dump()),
        world: () => world,
    };

    if (typeof createTrafficWorld !== "function") {
        showError("the world could not be loaded: trafficsim.js is missing or damaged");
        return;
    }
    createTrafficWorld()
        .then((module) => {
            // The exported functions by their own names, and the memory.
            world = {
                get HEAPU8() {
                    return module.HEAPU8;
                },
                UTF8ToString: module.UTF8ToString,
            };
            for (const name of Object.keys(module)) {
                if (name.startsWith("_tw_")) {
                    world[name.slice(1)] = module[name];
                }
            }
            window.trafficsimPage.ready = true;
            document.body.dataset.ready = "true";
            if (pending.length > 0) {
                messageStep();
            }
        })
        .catch((error) => showError("the world could not be loaded: " + error));
})();
