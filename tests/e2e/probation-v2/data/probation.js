// Version 2 of the probation test's page code: it never gives the start-up signal.
(async function () {
  "use strict";
  var run = (await (await fetch("e2e-run.json", { cache: "no-store" })).json()).run;
  await e2e.call("general.log", JSON.stringify("E2E probation: version 2 runs in run " + run));
  if (run === 2) {
    // Past the time limit, then the application is closed: the first failed start.
    await e2e.waitFor(function () { return false; }, 8000, "nothing").catch(function () {});
    e2e.finish(async function () {});
  }
  // In run 3 the container restores version 1 and loads the page again.
})();
