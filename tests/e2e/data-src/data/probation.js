// Version 1 of the probation test's page code (tests/e2e/bundles/probation), shipped in the bundle.
// Run 1 gives the start-up signal and installs version 2, whose page never gives it. Runs 2 and 3
// load version 2; on the second failed start the container restores this version and loads the
// page again, which then reports from run 3 that version 1 is back.
(function () {
  "use strict";
  _osx.general.webViewDidInit();
  e2e.finish(async function () {
    var check = e2e.check;
    var run = (await (await fetch("e2e-run.json", { cache: "no-store" })).json()).run;
    await e2e.call("general.log", JSON.stringify("E2E probation: version 1 runs in run " + run));
    if (run === 1) {
      var server = JSON.parse(await (await fetch("/_webapp/update-url.json", { cache: "no-store" })).text()).url;
      var list = await e2e.call("update.updateFileList", JSON.stringify(server + "/ovk-filemap.json"));
      check("file list", list.outcome === "success" && list.value.size > 0, list);
      var update = await e2e.call("update.updateMissingFiles", JSON.stringify(server + "/missing"), { timeout: 20000 });
      check("update installed", update.outcome === "success", update);
      var code = await (await fetch("/_data/data/probation.js", { cache: "no-store" })).text();
      check("version 2 installed", code.indexOf("Version 2") >= 0, code.slice(0, 80));
    } else {
      check("version 1 only in runs 1 and 3", run === 3, run);
      // The restored version is installed for good: the same map is not installed again.
      var again = JSON.parse(await (await fetch("/_webapp/update-url.json", { cache: "no-store" })).text()).url;
      var relist = await e2e.call("update.updateFileList", JSON.stringify(again + "/ovk-filemap.json"));
      check("the withdrawn map is not offered again", relist.outcome === "success" && relist.value.size === 0, relist);
      await e2e.call("general.log", JSON.stringify("E2E probation: version 1 is back"));
    }
  });
})();
