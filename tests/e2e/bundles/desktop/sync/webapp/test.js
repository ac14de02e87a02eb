// Menu, notifications, printing and the modal web window.
var menuActions = [];
var saveCalls = 0;
window.ovk = { osx: { menu: {
  itemProperties: function (id) {
    if (id === "project") return JSON.stringify({ title: "Project" });
    if (id === "project.save") { saveCalls++; return JSON.stringify({ title: "Save Project " + saveCalls, enabled: true }); }
    return "not json";
  },
  action: function (id) {
    menuActions.push(id);
    _osx.general.log("menu action " + id);
  },
} } };

_osx.general.webViewDidInit();

e2e.finish(async function () {
  var check = e2e.check, expect = e2e.expectAnswer, call = e2e.call;

  // Notifications: one answer per post; a second registration replaces the first.
  var first = await call("notifications.registerCallback", JSON.stringify("E2ETick"), { keep: true });
  var firstIds = first.ids;
  await expect("post 1", "notifications.postNotification", JSON.stringify("E2ETick"), "none");
  await expect("post 2", "notifications.postNotification", JSON.stringify("E2ETick"), "none");
  check("listener answered twice", first.answers === 2, first.answers);
  check("listener value", first.value === "E2ETick", first.value);
  var second = await call("notifications.registerCallback", JSON.stringify("E2ETick"), { keep: true });
  await e2e.waitFor(function () { return e2e.removed.has(firstIds.success); }, 5000, "removal of the replaced listener");
  await expect("post 3", "notifications.postNotification", JSON.stringify("E2ETick"), "none");
  check("replaced listener silent", first.answers === 2, first.answers);
  check("new listener answered", second.answers === 1, second.answers);
  await expect("register without name", "notifications.registerCallback", undefined, "failure", 12);

  // Printing: window.print posts the print notification; the container prints to a PDF file,
  // finishing the job before it quits (the runner checks the file).
  window.print();

  // The modal web window, on a site of another origin (the runner's third-party site): the
  // window has website data of its own and never carries the local server's session.
  var site = (await (await fetch("third-party.json", { cache: "no-store" })).json()).origin;
  await expect("unbalanced pattern", "webview.open",
               JSON.stringify({ url: site + "/landing.html", regex: "(", width: 400, height: 300 }), "failure", 12);
  await expect("no URL", "webview.open", JSON.stringify({ url: "not a url", regex: "x", width: 400, height: 300 }), "failure", 12);
  // The answered request stays alive until the next "open" or "close" releases its controller.
  var matched = await call("webview.open",
      JSON.stringify({ url: site + "/modal-start.html", regex: "done", width: 600, height: 400 }), { keep: true });
  await e2e.waitFor(function () { return matched.outcome !== "none"; }, 10000, "the modal match");
  check("redirect matches", matched.outcome === "success", matched);
  check("matched address", typeof matched.value === "string" && matched.value.indexOf("landing.html?state=DONE") > 0, matched.value);
  await e2e.waitFor(function () { return document.hasFocus(); }, 5000, "focus back in the main window").catch(function () {});

  var missing = await call("webview.open",
      JSON.stringify({ url: site + "/missing.html", regex: "never", width: 400, height: 300 }), { keep: true });
  await e2e.waitFor(function () { return e2e.removed.has(matched.ids.success); }, 5000, "release of the matched request");
  await e2e.sleep(1500);
  check("404 is not reported while the window is open", missing.outcome === "none", missing);
  await expect("close", "webview.close", undefined, "none");
  await e2e.waitFor(function () { return e2e.removed.has(missing.ids.success); }, 5000, "removal after close");
  // Closed after the failure, the call is answered with it.
  check("closing reports the 404", missing.outcome === "failure" && missing.value === 305, missing);

  // The menu: the container opens the project menu (asking the page for the items' properties)
  // and chooses "project.save".
  await e2e.waitFor(function () { return menuActions.length > 0; }, 15000, "the menu action");
  check("menu action", menuActions[0] === "project.save", menuActions);
  check("properties asked again on opening", saveCalls >= 2, saveCalls);
});
