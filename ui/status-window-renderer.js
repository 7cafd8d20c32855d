/*
 * Script of the status window's page.
 *
 * The desktop shell injects its script bridge before this script runs, as the global object
 * window.drukvink:
 *
 *   drukvink.invoke(command, args) -> Promise
 *       Calls a window command by name with a JSON object of arguments. The promise resolves
 *       with the command's JSON result and rejects with an error text.
 *   drukvink.listen(event, handler)
 *       Calls handler(payload) for every application event of that name, for the page's life.
 *
 * Commands used here: request_status {}, fit_window {height: number}, open_web_app {},
 * retry_autostart {}. Event used here: "tronkveld:status", whose payload (like the result of
 * request_status) is {status, message, autostartActive, autostartSupported}.
 */
(function () {
    "use strict";

    const STATUS_TEXTS = {
        ready: {
            label: "Printer actief",
            detail: "Klaar om print-opdrachten te ontvangen.",
        },
        starting: {
            label: "Opstarten...",
            detail: "De printserver wordt gestart.",
        },
        error: {
            label: "Probleem",
            detail: "De printserver kon niet starten.",
        },
    };

    const RETRY_IDLE = "Automatisch starten opnieuw proberen";
    const RETRY_BUSY = "Bezig...";

    const bridge = window.drukvink;
    const dot = document.getElementById("status-dot");
    const label = document.getElementById("status-label");
    const detail = document.getElementById("status-detail");
    const hint = document.getElementById("hint");
    const noTray = document.getElementById("no-tray");
    const warning = document.getElementById("warning");
    const openButton = document.getElementById("open-web-app");
    const retryButton = document.getElementById("retry-autostart");

    // A bridge that throws instead of rejecting must not leave a button stuck in its busy state.
    function call(command, args) {
        try {
            return Promise.resolve(bridge.invoke(command, args));
        } catch (error) {
            return Promise.reject(error);
        }
    }

    function ignore() {}

    // Every payload replaces the whole picture, so nothing from an earlier one survives.
    function applyStatus(payload) {
        const key = payload.status;
        const texts = Object.hasOwn(STATUS_TEXTS, key) ? STATUS_TEXTS[key] : STATUS_TEXTS.ready;

        // An unknown key still lands in the class list; having no rule, it keeps the ready colour.
        dot.className = key === "ready" ? "dot" : "dot " + key;
        label.textContent = texts.label;
        const message = typeof payload.message === "string" ? payload.message : "";
        detail.textContent = message !== "" ? message : texts.detail;

        const problem = !payload.autostartActive;
        warning.hidden = !problem;
        hint.hidden = problem;
        retryButton.hidden = !(problem && payload.autostartSupported === true);
        // Without a tray, the program menu is the way back to a closed window.
        noTray.hidden = payload.trayShown !== false;
    }

    openButton.addEventListener("click", function () {
        call("open_web_app", {}).catch(ignore);
    });

    retryButton.addEventListener("click", function () {
        retryButton.disabled = true;
        retryButton.textContent = RETRY_BUSY;
        // The command's own status event updates the page, so its boolean answer is not needed.
        function idle() {
            retryButton.disabled = false;
            retryButton.textContent = RETRY_IDLE;
        }
        call("retry_autostart", {}).then(idle, idle);
    });

    // Each frame of the pulse costs the web process and the program a repaint: drawn endlessly in
    // software that was a fifth of a core. It pulses while the window is the active one, where
    // the user looks, and holds still from the moment another window takes the focus.
    function rest(still) {
        document.documentElement.classList.toggle("still", still);
    }
    window.addEventListener("focus", function () {
        rest(false);
    });
    window.addEventListener("blur", function () {
        rest(true);
    });

    bridge.listen("tronkveld:status", applyStatus);

    call("request_status", {}).then(applyStatus).catch(ignore);

    // The window takes the height of the content, so report it after the first layout and after
    // every change. The root element's scroll height never drops below the viewport, which would
    // let the window grow but never shrink, so the body's own box is measured instead.
    const resizeObserver = new ResizeObserver(function () {
        const height = document.body.getBoundingClientRect().height;
        call("fit_window", { height: height }).catch(ignore);
    });
    resizeObserver.observe(document.body);
})();
