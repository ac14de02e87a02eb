// The page uses the web platform as a web application does, with real clicks and keys (xdotool,
// through the runner's relay): downloads with FileSaver and JSZip, a same-origin attachment, a
// cancelled save panel (answered by the panel hook); links, a form, a redirect, a script and
// window.open towards other sites (a stand-in browser records what it is handed) and towards the
// page's own origin; the context menu; the leave-page warning (answered by the dialog hook: first
// "stay", then "leave"). Failures of the first load are carried over to the second through
// sessionStorage, which reports the result.
(function () {
  "use strict";
  var phase = sessionStorage.getItem("nav-phase") || "1";
  if (phase === "2" || sessionStorage.getItem("nav-stay-asked") === "yes") {
    e2e.finish(async function () {
      var carried = JSON.parse(sessionStorage.getItem("nav-failures") || "[]");
      carried.forEach(function (failure) { e2e.check(failure, false); });
      e2e.check("the page was left although the user chose to stay", phase === "2");
    }, function () {
      // Quitting is not leaving the page: the warning must not hold the application.
      window.addEventListener("beforeunload", function (event) { event.preventDefault(); event.returnValue = "x"; });
    });
    return;
  }

  var failures = [];
  function check(label, condition, detail) {
    if (!condition) failures.push(label + (detail === undefined ? "" : " (" + JSON.stringify(detail) + ")"));
  }
  var unloaded = false;
  window.addEventListener("pagehide", function () { unloaded = true; });
  var downloads = [];
  window.addEventListener("passepartout-download", function (event) { downloads.push(event.detail); });
  var messages = [];
  window.addEventListener("message", function (event) { messages.push(event.data); });

  function byId(id) { return document.getElementById(id); }
  function xdo(args) { _osx.general.log("E2E-XDOTOOL " + args); }
  var WINDOW = "search --sync --onlyvisible --name Navigation";
  var offset = null;
  // Where the page's top left corner lies in the window: the mouse is moved to a known point of
  // the window and the page sees where it arrived.
  // Another window in front of the page (a closing child window) keeps the mouse from it: the
  // mouse is moved again until the page sees it.
  async function calibrate(x, y) {
    var seen = null;
    var watch = function (event) { seen = { x: event.clientX, y: event.clientY }; };
    document.addEventListener("mousemove", watch);
    for (var attempt = 0; attempt < 8 && !seen; attempt++) {
      xdo(WINDOW + " windowfocus --sync mousemove --window %1 " + (x + attempt) + " " + y);
      await e2e.waitFor(function () { return seen; }, 2000, "the mouse over the page").catch(function () {});
    }
    document.removeEventListener("mousemove", watch);
    if (!seen) throw new Error("the page never saw the mouse");
    // The first time tells where the page lies; later the window has not moved, and the first
    // event may be the pointer entering the page where it was.
    if (!offset) offset = { x: x + attempt - 1 - seen.x, y: y - seen.y };
  }
  function click(element, button) {
    var box = element.getBoundingClientRect();
    var x = Math.round(box.left + box.width / 2 + offset.x), y = Math.round(box.top + box.height / 2 + offset.y);
    xdo(WINDOW + " mousemove --window %1 " + x + " " + y + " click " + (button || 1));
  }
  async function step(label, run) {
    try {
      await run();
    } catch (error) {
      failures.push(label + ": " + error.message);
    }
  }
  async function downloaded(count, label) {
    await e2e.waitFor(function () { return downloads.length >= count; }, 20000, "the download event of " + label);
    return downloads[count - 1];
  }
  // The page must still be this one, never unloaded, a little after a navigation was asked for.
  async function stays(label) {
    await e2e.sleep(1500);
    check(label + ": the page stays", !unloaded && location.pathname === "/_webapp/index.html", location.href);
  }

  (async function () {
    var thirdParty = (await (await fetch("third-party.json", { cache: "no-store" })).json()).origin;
    var echoHost = (await (await fetch("echo-host.json", { cache: "no-store" })).json()).host;
    byId("attachment").href = window.__veq_proxied_url("https://" + echoHost + "/attachment?report.txt");
    byId("slow").href = window.__veq_proxied_url("https://" + echoHost + "/slow");
    byId("link-other").href = thirdParty + "/page.html?via=link";
    byId("link-unreachable").href = "http://127.0.0.1:3/unreachable?via=link";
    byId("link-redirect").href = thirdParty + "/redirect?to=" + encodeURIComponent("http://127.0.0.1:3/after-redirect");
    byId("link-blank").href = thirdParty + "/page.html?via=blank";
    byId("form").action = thirdParty + "/page.html";
    byId("script-location").onclick = function () { location.href = thirdParty + "/page.html?via=script"; };
    var opened = "none";
    byId("open-other").onclick = function () { opened = window.open(thirdParty + "/page.html?via=window-open"); };
    byId("open-own").onclick = function () { opened = window.open("/_webapp/child.html", "child"); };
    byId("save-text").onclick = function () {
      saveAs(new Blob(["hello from FileSaver"], { type: "text/plain;charset=utf-8" }), "hello.txt");
    };
    byId("save-zip").onclick = function () {
      var zip = new JSZip();
      zip.file("photo.txt", "a picture's caption");
      zip.generateAsync({ type: "blob" }).then(function (blob) { saveAs(blob, "album.zip"); });
    };
    byId("save-kept").onclick = function () { saveAs(new Blob(["replaced"], { type: "text/plain" }), "kept.txt"); };

    await calibrate(400, 500);

    await step("FileSaver", async function () {
      click(byId("save-text"));
      var event = await downloaded(1, "hello.txt");
      check("FileSaver: saved where the panel said", event.status === "saved" &&
            /\/Downloads\/hello\.txt$/.test(event.path) && event.name === "hello.txt", event);
    });
    await step("JSZip", async function () {
      click(byId("save-zip"));
      var event = await downloaded(2, "album.zip");
      check("JSZip: saved", event.status === "saved" && /\/Downloads\/album\.zip$/.test(event.path), event);
    });
    await step("cancelled panel", async function () {
      click(byId("save-kept"));
      var event = await downloaded(3, "kept.txt");
      check("cancelled panel: cancelled, no path", event.status === "cancelled" && !event.path, event);
    });
    await step("same-origin attachment", async function () {
      click(byId("attachment"));
      var event = await downloaded(4, "report.txt");
      check("attachment: saved under the name chosen in the panel", event.status === "saved" &&
            /\/Downloads\/report-2\.txt$/.test(event.path), event);
      await stays("attachment");
    });

    await step("slow download", async function () {
      click(byId("slow"));
      var event = await downloaded(5, "slow.bin");
      check("slow download: saved", event.status === "saved" && /\/Downloads\/slow\.bin$/.test(event.path), event);
    });

    await step("link to another site", async function () { click(byId("link-other")); await stays("link"); });
    await step("link to an unreachable site", async function () {
      click(byId("link-unreachable"));
      await stays("unreachable link");
    });
    await step("redirect", async function () { click(byId("link-redirect")); await stays("redirect"); });
    await step("target=_blank", async function () { click(byId("link-blank")); await stays("target=_blank"); });
    await step("form", async function () { click(byId("form-submit")); await stays("form"); });
    await step("script", async function () { click(byId("script-location")); await stays("script"); });
    await step("window.open of another site", async function () {
      click(byId("open-other"));
      await e2e.waitFor(function () { return opened !== "none"; }, 10000, "window.open");
      check("window.open of another site gives no window", opened === null, String(opened));
      await stays("window.open of another site");
    });
    await step("window.open of the page's own origin", async function () {
      opened = "none";
      click(byId("open-own"));
      await e2e.waitFor(function () { return messages.some(function (m) { return m && m.child; }); }, 15000,
                        "the child window's page");
      var message = messages.filter(function (m) { return m && m.child; })[0];
      check("the child window shows the page's own address", /\/_webapp\/child\.html$/.test(message.child), message);
      check("the child window has no bridge", message.bridge === "undefined", message);
      check("window.open answers the child window", opened && opened !== "none" && !opened.closed);
      opened.close();
      await e2e.waitFor(function () { return opened.closed; }, 5000, "the closed child window");
      await calibrate(420, 520);
    });

    // A right click: the page sees its contextmenu event, then the container's menu opens. It is
    // closed again with Escape, and a left click that reaches the page shows that it is gone.
    var menus = 0, clicks = 0;
    document.addEventListener("contextmenu", function () { menus++; });
    byId("blank").addEventListener("click", function () { clicks++; });
    async function contextMenuOn(element) {
      var before = menus;
      click(element, 3);
      await e2e.waitFor(function () { return menus > before; }, 10000, "the contextmenu event");
      await e2e.sleep(700);
      for (var attempt = 0; attempt < 6; attempt++) {
        var seen = clicks;
        xdo("key Escape");
        click(byId("blank"));
        try {
          await e2e.waitFor(function () { return clicks > seen; }, 2500, "a click after the menu");
          return;
        } catch (error) {
          // The click closed the menu instead; try again.
        }
      }
      throw new Error("the context menu did not close");
    }
    await step("context menu", async function () {
      await contextMenuOn(byId("link-other"));
      await contextMenuOn(byId("field"));
      await contextMenuOn(byId("blank"));
      await stays("context menu");
    });

    // The leave-page warning: the first reload is refused ("cancel"), the second allowed ("ok").
    window.addEventListener("beforeunload", function (event) {
      event.preventDefault();
      event.returnValue = "Unsaved changes";
      return "Unsaved changes";
    });
    sessionStorage.setItem("nav-failures", JSON.stringify(failures));
    sessionStorage.setItem("nav-stay-asked", "yes");
    location.reload();
    await stays("leave-page warning answered with stay");
    sessionStorage.setItem("nav-failures", JSON.stringify(failures));
    sessionStorage.setItem("nav-stay-asked", "no");
    sessionStorage.setItem("nav-phase", "2");
    location.reload();
  })().catch(function (error) {
    failures.push("exception: " + error.message);
    sessionStorage.setItem("nav-failures", JSON.stringify(failures));
    sessionStorage.setItem("nav-phase", "2");
    location.reload();
  });
})();
