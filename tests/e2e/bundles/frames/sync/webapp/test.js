// The trust boundary as a page with third-party content meets it. A frame of another origin (the
// runner's third-party site on another loopback port) tries the bridge, reads and writes through
// the local server with the user's cookies; the sign-in window is sent to that site and to file
// addresses. Only the top frame may reach the container, no other origin may read or write
// through the local server, and the local server's session cookie never reaches the other site
// (the runner checks the log and what the site received).
e2e.finish(async function () {
  var check = e2e.check;
  var call = e2e.call;
  var site = (await (await fetch("third-party.json", { cache: "no-store" })).json()).origin;

  check("the app runs in a secure context", window.isSecureContext === true);
  var own = await call("general.log", JSON.stringify("the top frame reached the bridge"));
  check("the top frame's call is answered", e2e.removed.size > 0, own);

  // A frame of another origin.
  var frameResults = new Promise(function (resolve) {
    window.addEventListener("message", function (event) {
      if (event.origin === site && event.data && event.data.frameResults) resolve(event.data.frameResults);
    });
  });
  var frame = document.createElement("iframe");
  frame.src = site + "/frame.html?app=" + encodeURIComponent(location.origin);
  document.body.appendChild(frame);
  var results = await Promise.race([frameResults, e2e.sleep(20000).then(function () { return null; })]);
  check("the frame reported", results !== null);
  results = results || {};
  check("the frame could post (the handler is there, its messages go nowhere)", results.posted === true, results.posted);
  check("the frame cannot reach the top frame's bridge", results.topBridge === "blocked", results.topBridge);
  check("the frame cannot read the app's files", results.read === "blocked" || /^403/.test(results.read), results.read);
  // The frame's write went out before it reported; the project folder must not have it.
  var written = await fetch("https://container.projects/frame-wrote.json", { method: "HEAD", cache: "no-store" });
  check("the frame could not write a project file", written.status === 404, written.status);
  // The frame's messages reached the container before this one (one web process, in order): the
  // log must show them dropped and none of them carried out.
  await call("general.log", JSON.stringify("frame checks done"));

  // The sign-in window: https only (plain http to loopback in test mode), every call answered.
  var size = { width: 500, height: 400 };
  for (var address of ["file:///etc/hostname", "file:///nonexistent/file.html", "custom-scheme://x", "http://example.com/"]) {
    var refused = await call("webview.open", JSON.stringify(Object.assign({ url: address, regex: "never" }, size)));
    check("sign-in window refuses " + address, refused.outcome === "failure" && refused.value === 12, refused);
  }
  var signIn = await call("webview.open",
      JSON.stringify(Object.assign({ url: site + "/signin.html", regex: "signin-done" }, size)), { keep: true });
  await e2e.waitFor(function () { return signIn.outcome !== "none"; }, 15000, "the sign-in match");
  check("sign-in matched", signIn.outcome === "success" && /signin-done\.html\?token=42$/.test(signIn.value), signIn);
  await call("webview.close");

  // Closing a window that never matched answers its call (cancelled), and a later window's outcome
  // never answers an earlier call.
  var abandoned = await call("webview.open",
      JSON.stringify(Object.assign({ url: site + "/signin-wait.html", regex: "never" }, size)), { keep: true });
  await e2e.sleep(300);
  await call("webview.close");
  await e2e.waitFor(function () { return abandoned.outcome !== "none"; }, 5000, "the answer of the closed window");
  check("closing answers cancelled", abandoned.outcome === "failure" && abandoned.value === 301, abandoned);
  var first = await call("webview.open",
      JSON.stringify(Object.assign({ url: site + "/signin-wait.html", regex: "never" }, size)), { keep: true });
  var second = await call("webview.open",
      JSON.stringify(Object.assign({ url: site + "/signin.html", regex: "signin-done" }, size)), { keep: true });
  await e2e.waitFor(function () { return second.outcome !== "none"; }, 15000, "the second window's match");
  check("the replaced window's call is cancelled", first.outcome === "failure" && first.value === 301, first);
  check("the second window answers its own call", second.outcome === "success", second);
  check("each call answered once", first.answers === 1 && second.answers === 1, [first.answers, second.answers]);
  await call("webview.close");
});
