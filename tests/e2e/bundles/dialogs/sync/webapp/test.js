// The page's dialogs and the modal web window opened and closed at once. The first load asks for
// a text, arms a leave-page warning and reloads; the second load answers alert and confirm (the
// container's test hook presses the buttons listed in PASSEPARTOUT_TEST_DIALOGS) and checks that
// the bridge still answers.
(function () {
  var reloaded = sessionStorage.getItem("e2e-reloaded") === "yes";
  if (!reloaded) {
    e2e.call("general.log", JSON.stringify("dialogs: first load")).then(function () {
      var text = prompt("Your name?", "suggested");
      sessionStorage.setItem("e2e-prompt", JSON.stringify(text));
      window.addEventListener("beforeunload", function (event) {
        event.preventDefault();
        event.returnValue = "Leave?";
        return "Leave?";
      });
      sessionStorage.setItem("e2e-reloaded", "yes");
      location.reload();
    });
    return;
  }
  e2e.finish(async function () {
    var check = e2e.check, call = e2e.call;
    check("prompt gives no text", sessionStorage.getItem("e2e-prompt") === "null", sessionStorage.getItem("e2e-prompt"));
    check("confirm with OK", confirm("First question") === true);
    check("confirm with Cancel", confirm("Second question") === false);
    alert("A message");
    await e2e.expectAnswer("bridge after the dialogs", "general.isInDebugMode", undefined, "success", false);

    // The modal window: "open" and at once "close", then two "open"s in a row, while the cookie
    // copy for the web app's server host is still under way. The last one reports its page as
    // soon as it has loaded, which also closes it.
    var modal = { url: location.origin + "/_webapp/blank.html", regex: "never", width: 400, height: 300 };
    __bridge.post("webview.open", JSON.stringify(modal));
    __bridge.post("webview.close");
    __bridge.post("webview.open", JSON.stringify(modal));
    var loaded = await call("webview.open", JSON.stringify(Object.assign({}, modal, { regex: "blank\\.html" })),
                            { keep: true });
    await e2e.waitFor(function () { return loaded.outcome !== "none"; }, 20000, "the last modal window's page");
    check("the last modal window loaded its page", loaded.outcome === "success" &&
          String(loaded.value).indexOf("/_webapp/blank.html") > 0, loaded);
    await call("webview.close");
    await e2e.waitFor(function () { return e2e.removed.has(loaded.ids.success); }, 5000, "release of the last request");
    await e2e.expectAnswer("bridge after the modal windows", "general.isInDebugMode", undefined, "success", false);
  });
})();
