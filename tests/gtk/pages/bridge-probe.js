/*
 * Exercises the shell's script bridge from inside a page and reports what it saw through the
 * "report" command: {kind, value}.
 */
(function () {
    "use strict";

    const bridge = window.drukvink;

    function report(kind, value) {
        return bridge.invoke("report", { kind: kind, value: value });
    }

    function settled(promise) {
        return promise.then(
            function (value) { return { resolved: value }; },
            function (error) { return { rejected: error }; });
    }

    // Texts that break anything that pastes JSON into script source.
    const awkward = {
        text: "quote \" apostrophe ' backslash \\ </script> ${x} `tick` line\u2028sep\u2029end",
        unicode: "ünïcødé 😀",
        number: 1.5,
        list: [1, null, true, "x"],
        nested: { empty: {}, none: null },
    };

    bridge.listen("probe:event", function (payload) {
        report("event", payload);
    });
    bridge.listen("probe:event", function (payload) {
        report("event-again", payload.sequence);
    });

    async function probe() {
        const results = {
            globals: {
                invoke: typeof bridge.invoke,
                listen: typeof bridge.listen,
                frozen: Object.isFrozen(bridge),
                deliverEnumerable: Object.keys(window).includes("__drukvinkDeliver"),
            },
            echo: await settled(bridge.invoke("echo", awkward)),
            noArguments: await settled(bridge.invoke("echo")),
            failure: await settled(bridge.invoke("fail", { text: "kapot: \"x\" </script>" })),
            unknown: await settled(bridge.invoke("no_such_command", {})),
            notAnObject: await settled(bridge.invoke("echo", [1, 2])),
            viewportWidth: window.innerWidth,
        };
        await report("results", results);

        // Leaving our own pages is refused, so the page (and its bridge) stays.
        window.location.href = "http://127.0.0.1:9/elsewhere";
        setTimeout(function () {
            report("still-here", window.location.href);
        }, 500);
    }

    probe();
})();
