// Three runs over the same home. Run 1 stores a local-storage item and a lasting cookie and quits
// at once; run 2 finds both. Before run 3 another program holds the port the server remembered:
// the server starts on a new port and the website data stored so far is gone.
var run = 0;
e2e.finish(async function () {
  var check = e2e.check;
  run = (await (await fetch("e2e-run.json", { cache: "no-store" })).json()).run;
  await e2e.call("general.log", JSON.stringify("restart run " + run));
  var inAYear = new Date(Date.now() + 365 * 86400000).toUTCString();
  if (run === 1) {
    check("no item before the first run", localStorage.getItem("e2e-kept") === null, localStorage.getItem("e2e-kept"));
    check("no cookie before the first run", document.cookie.indexOf("e2e_kept") < 0, document.cookie);
    sessionStorage.setItem("e2e-run", "1");
    document.cookie = "e2e_kept=cookie-1; expires=" + inAYear + "; path=/";
    document.cookie = "e2e_for_this_run=gone; path=/";
  } else if (run === 2) {
    check("local storage kept", localStorage.getItem("e2e-kept") === "value-1", localStorage.getItem("e2e-kept"));
    check("lasting cookie kept", document.cookie.indexOf("e2e_kept=cookie-1") >= 0, document.cookie);
    check("cookie without expiry not kept", document.cookie.indexOf("e2e_for_this_run") < 0, document.cookie);
    check("session storage not kept", sessionStorage.getItem("e2e-run") === null, sessionStorage.getItem("e2e-run"));
  } else {
    // Cookies belong to the host, not to the port: only the clean-up removes this one.
    check("cookies removed after the port change", document.cookie.indexOf("e2e_kept") < 0, document.cookie);
    check("local storage empty", localStorage.getItem("e2e-kept") === null, localStorage.getItem("e2e-kept"));
    document.cookie = "e2e_after_move=cookie-3; expires=" + inAYear + "; path=/";
    var answer = await e2e.call("general.isInDebugMode");
    check("bridge answers on the new port", answer.outcome === "success", answer);
  }
}, function () {
  // The first run stores its item right before it asks to quit.
  if (run === 1) localStorage.setItem("e2e-kept", "value-1");
});
