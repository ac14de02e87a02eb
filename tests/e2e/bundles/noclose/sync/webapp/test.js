// A page that never registers a close-request handler and never asks to close: the user's quit
// command (Ctrl+Q, pressed through the runner's xdotool relay) still ends the application, through
// the path that saves the website data. The second run finds what the first one stored right before.
_osx.general.webViewDidInit();

(async function () {
  var failures = [];
  function check(label, condition, detail) {
    if (!condition) failures.push(label + (detail === undefined ? "" : " (" + JSON.stringify(detail) + ")"));
  }
  function press(args) { _osx.general.log("E2E-XDOTOOL " + args); }
  try {
    var run = (await (await fetch("e2e-run.json", { cache: "no-store" })).json()).run;
    if (run === 1) {
      check("no item before the first run", localStorage.getItem("e2e-noclose") === null,
            localStorage.getItem("e2e-noclose"));
    } else {
      check("local storage kept by the quit", localStorage.getItem("e2e-noclose") === "run-1",
            localStorage.getItem("e2e-noclose"));
    }
    localStorage.setItem("e2e-noclose", "run-" + run);
  } catch (e) {
    failures.push("exception: " + e.message);
  }
  var verdict = failures.length === 0 ? "E2E-RESULT PASS" : "E2E-RESULT FAIL: " + failures.join("; ");
  document.getElementById("status").textContent = verdict;
  await e2e.call("general.log", JSON.stringify(verdict));
  // Stays busy a moment, then leaves the quitting to the user.
  var until = Date.now() + 300;
  while (Date.now() < until) { /* busy */ }
  press("search --sync --onlyvisible --name NoClose windowfocus --sync");
  await e2e.sleep(300);
  press("key ctrl+q");
})();
