// A smoke test of an installed application: its own start page loaded, the page's calls answered
// by the container, then it closes. Injected in test mode through PASSEPARTOUT_TEST_DRIVER; reports
// "E2E-SMOKE ..." facts and "E2E-RESULT ..." to the container's log.
(function () {
  "use strict";
  // The start page only forwards to the web app under "_data".
  if (location.pathname !== "/_data/index.html" || !window._osx) return;
  function within(ms, promise, what) {
    return Promise.race([promise, new Promise(function (resolve, reject) {
      setTimeout(function () { reject(new Error("no answer to " + what)); }, ms);
    })]);
  }
  async function run() {
    var failures = [];
    try {
      var debug = await within(10000, _osx.general.isInDebugMode(), "general.isInDebugMode");
      if (typeof debug !== "boolean") failures.push("isInDebugMode answered " + JSON.stringify(debug));
      var fonts = await within(10000, _osx.text.getFonts(), "text.getFonts");
      if (!Array.isArray(fonts) || fonts.length === 0) failures.push("no fonts: " + JSON.stringify(fonts));
      _osx.general.log("E2E-SMOKE shortVersion=" + __bridge.shortVersion + " buildNumber=" + __bridge.buildNumber +
                       " title=" + document.title);
    } catch (e) {
      failures.push(e.message);
    }
    _osx.general.log(failures.length === 0 ? "E2E-RESULT PASS" : "E2E-RESULT FAIL: " + failures.join("; "));
    _osx.general.closeApplication();
  }
  run();
})();
