// A page that uses the web platform as a web app does (vendored npm libraries: idb-keyval, axios),
// driven with real keys through xdotool, over two runs of one home. Run 1: F7 (GTK's caret
// browsing key) leaves the application running, an image copy with an awaited canvas blob and
// with a promise, clipboard text (the page's own and another program's) pasted with Ctrl+V, zoom
// keys (a page that takes the key keeps it) and Ctrl+wheel, the window resized, a web
// notification (granted to the app's own origin, its click raises the window and reaches the
// page), window.print() with beforeprint/afterprint, picture files dragged from another program
// (a real drag) as File objects, the file input's chooser, a worker, WebAssembly, a service
// worker, axios through the proxy, and data stored in IndexedDB, local storage and a cookie.
// Run 2: the zoom level, the window size and the stored data are back.
var keydowns = [];
var consumeZoomKeys = false;
var printMarks = [];
var drops = [];
window.ovk = { osx: { menu: { itemProperties: function () { return JSON.stringify({ enabled: true }); },
                              action: function () {} } } };
document.addEventListener("keydown", function (event) {
  keydowns.push((event.ctrlKey ? "Control+" : "") + event.key);
  if (consumeZoomKeys && event.ctrlKey) event.preventDefault();
}, true);
window.addEventListener("beforeprint", function () {
  printMarks.push("before");
  var mark = document.createElement("p");
  mark.id = "print-mark";
  mark.textContent = "PREPARED-FOR-PRINT-5C1E";
  document.body.appendChild(mark);
});
window.addEventListener("afterprint", function () { printMarks.push("after"); });
var dropZone = document.getElementById("drop-zone");
["dragenter", "dragover"].forEach(function (type) {
  dropZone.addEventListener(type, function (event) { event.preventDefault(); });
});
dropZone.addEventListener("drop", function (event) {
  event.preventDefault();
  drops.push(Array.prototype.slice.call(event.dataTransfer.files));
});

var canvas = document.getElementById("picture");
var context2d = canvas.getContext("2d");
context2d.fillStyle = "#c03020";
context2d.fillRect(0, 0, 64, 48);
function canvasBlob() { return new Promise(function (resolve) { canvas.toBlob(resolve, "image/png"); }); }
async function outcome(promise) {
  try { await promise; return "ok"; } catch (e) { return e.name + ": " + e.message; }
}
var copies = {};
document.getElementById("copy-image").addEventListener("click", async function () {
  var blob = await canvasBlob();
  copies.awaited = await outcome(navigator.clipboard.write([new ClipboardItem({ "image/png": blob })]));
});
document.getElementById("copy-image-promise").addEventListener("click", async function () {
  copies.promised = await outcome(navigator.clipboard.write([new ClipboardItem({ "image/png": canvasBlob() })]));
});
var chosen = null;
document.getElementById("file-input").addEventListener("change", function (event) {
  chosen = Array.prototype.map.call(event.target.files, function (f) { return f.name + ":" + f.size; });
});
_osx.general.webViewDidInit();

function near(a, b) { return Math.abs(a - b) <= 2; }

e2e.finish(async function () {
  var check = e2e.check;
  var run = (await (await fetch("e2e-run.json", { cache: "no-store" })).json()).run;
  function press(args) { _osx.general.log("E2E-XDOTOOL " + args); }
  async function pressAndSee(args, key) {
    var before = keydowns.length;
    press(args);
    await e2e.waitFor(function () { return keydowns.slice(before).indexOf(key) >= 0; }, 5000, "keydown " + key);
  }
  async function widthBecomes(test, what) {
    await e2e.waitFor(function () { return test(window.innerWidth); }, 5000, what).catch(function () {});
  }
  function focusWindow() { press("search --sync --onlyvisible --name Platform windowfocus --sync"); }
  focusWindow();
  await e2e.waitFor(function () { return document.hasFocus(); }, 10000, "the focused window");

  // Picture files dragged from a file manager (a GTK window of the test at the top left) and
  // dropped onto the page arrive as File objects (the text file of the drop is left out).
  var otherProgram = (await (await fetch("other-program.json", { cache: "no-store" })).json()).program;
  // Started apart from the relay's output, which waits for no program.
  function startOtherProgram(args) { press("exec sh -c 'exec " + otherProgram + " " + args + " >/dev/null 2>&1'"); }
  startOtherProgram("drag");
  press("search --sync --onlyvisible --name pp-drag-source");
  await e2e.sleep(1000);
  press("mousemove --sync 100 100 mousedown 1 mousemove --sync 110 110 sleep 0.2 mousemove --sync 300 300 sleep 0.2 " +
        "mousemove --sync 640 500 sleep 0.3 mousemove --sync 645 505 sleep 0.5 mouseup 1");
  await e2e.waitFor(function () { return drops.length > 0; }, 10000, "the dropped pictures").catch(function () {});
  var dropped = drops[0] || [];
  check("dropped files", dropped.map(function (f) { return f.name + ":" + f.type; }).join() === "beach.jpg:image/jpeg",
        dropped.map(function (f) { return f.name; }));
  if (dropped.length === 1) {
    var head = new Uint8Array(await dropped[0].slice(0, 2).arrayBuffer());
    check("dropped file content", head[0] === 0xff && head[1] === 0xd8 && dropped[0].size > 1000, [head, dropped[0].size]);
  }
  focusWindow();
  await e2e.sleep(300);

  if (run === 1) {
    // F7 reaches the page and the application keeps running.
    await pressAndSee("key F7", "F7");
    await e2e.sleep(1500);
    await pressAndSee("key F7", "F7");
    await e2e.sleep(500);

    // Zoom: Ctrl+plus/minus/0 and the keypad; a page that takes Ctrl keys keeps them.
    var base = window.innerWidth;
    await pressAndSee("key ctrl+plus", "Control++");
    await widthBecomes(function (w) { return near(w, base / 1.1); }, "zoom in");
    check("Ctrl+plus zooms in", near(window.innerWidth, base / 1.1), [base, window.innerWidth]);
    await pressAndSee("key ctrl+0", "Control+0");
    await widthBecomes(function (w) { return w === base; }, "zoom reset");
    check("Ctrl+0 resets the zoom", window.innerWidth === base, [base, window.innerWidth]);
    await pressAndSee("key ctrl+minus", "Control+-");
    await widthBecomes(function (w) { return near(w, base / 0.9); }, "zoom out");
    check("Ctrl+minus zooms out", near(window.innerWidth, base / 0.9), [base, window.innerWidth]);
    await pressAndSee("key ctrl+KP_Add", "Control++");
    await widthBecomes(function (w) { return w === base; }, "keypad zoom in");
    check("Ctrl+keypad plus zooms in", window.innerWidth === base, [base, window.innerWidth]);
    consumeZoomKeys = true;
    await pressAndSee("key ctrl+equal", "Control+=");
    await e2e.sleep(700);
    check("a zoom key the page takes does not zoom", window.innerWidth === base, [base, window.innerWidth]);
    consumeZoomKeys = false;
    // Ctrl+wheel over the page.
    press("search --onlyvisible --name Platform mousemove --window %1 300 300 keydown ctrl click 4 keyup ctrl");
    await widthBecomes(function (w) { return near(w, base / 1.1); }, "wheel zoom");
    check("Ctrl+wheel zooms in", near(window.innerWidth, base / 1.1), [base, window.innerWidth]);

    // The window's size is kept for the next run.
    press("search --onlyvisible --name Platform windowsize %1 1100 760");
    await e2e.waitFor(function () { return window.outerWidth === 1100; }, 5000, "the resized window").catch(function () {});
    check("window resized", window.outerWidth === 1100 && window.outerHeight === 760, [window.outerWidth, window.outerHeight]);

    // Image copy from a click: with the blob awaited first, and with a promise of it.
    document.getElementById("copy-image").focus();
    press("key space");
    await e2e.waitFor(function () { return copies.awaited; }, 5000, "the awaited image copy").catch(function () {});
    check("image copy with an awaited blob", copies.awaited === "ok", copies.awaited);
    document.getElementById("copy-image-promise").focus();
    press("key space");
    await e2e.waitFor(function () { return copies.promised; }, 5000, "the promised image copy").catch(function () {});
    check("image copy with a promise", copies.promised === "ok", copies.promised);

    // Clipboard text: written by the page, pasted with Ctrl+V.
    check("writeText", await outcome(navigator.clipboard.writeText("text through the clipboard")) === "ok");
    var area = document.getElementById("paste-here");
    area.focus();
    await pressAndSee("key ctrl+v", "Control+v");
    await e2e.waitFor(function () { return area.value.length > 0; }, 5000, "the pasted text").catch(function () {});
    check("Ctrl+V pastes", area.value === "text through the clipboard", area.value);
    // Text copied in another program.
    startOtherProgram("clipboard other-program-text");
    press("search --sync --onlyvisible --name pp-clipboard-owner");
    await e2e.sleep(500);
    focusWindow();
    await e2e.sleep(300);
    area.value = "";
    area.focus();
    await pressAndSee("key ctrl+v", "Control+v");
    await e2e.waitFor(function () { return area.value.length > 0; }, 5000, "the other program's text").catch(function () {});
    check("Ctrl+V pastes another program's text", area.value === "other-program-text", area.value);

    // Notifications: granted to the app's own origin; a click raises the window and reaches the page.
    check("notification permission", Notification.permission === "granted", Notification.permission);
    check("permission request", await Notification.requestPermission() === "granted");
    var shown = false;
    var clicked = false;
    var notification = new Notification("Project saved", { body: "The project was saved." });
    notification.onshow = function () { shown = true; };
    notification.onclick = function () { clicked = true; };
    await e2e.waitFor(function () { return clicked; }, 5000, "the notification click").catch(function () {});
    check("notification shown and clicked", clicked, { shown: shown, clicked: clicked });

    // window.print(): beforeprint first (its changes are printed), afterprint when the job ended.
    window.print();
    check("beforeprint right away", printMarks.join() === "before", printMarks);
    await e2e.waitFor(function () { return printMarks.indexOf("after") >= 0; }, 20000, "afterprint").catch(function () {});
    check("afterprint after the job", printMarks.join() === "before,after", printMarks);

    // The file input's chooser (answered by the panel hook).
    document.getElementById("file-input").focus();
    press("key space");
    await e2e.waitFor(function () { return chosen; }, 5000, "the chosen file").catch(function () {});
    check("file input", chosen && chosen.length === 1 && chosen[0].indexOf("logo.png:") === 0, chosen);

    // A worker and WebAssembly.
    var worker = new Worker(URL.createObjectURL(new Blob(["onmessage = function (e) { postMessage(e.data * 2); };"],
                                                         { type: "text/javascript" })));
    var doubled = await new Promise(function (resolve) { worker.onmessage = function (e) { resolve(e.data); }; worker.postMessage(21); });
    check("worker", doubled === 42, doubled);
    // (module (func (export "add") (param i32 i32) (result i32) local.get 0 local.get 1 i32.add))
    var wasm = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 7, 1, 96, 2, 127, 127, 1, 127, 3, 2, 1, 0, 7, 7, 1, 3, 97,
                               100, 100, 0, 0, 10, 9, 1, 7, 0, 32, 0, 32, 1, 106, 11]);
    var instance = (await WebAssembly.instantiate(wasm)).instance;
    check("WebAssembly", instance.exports.add(40, 2) === 42);

    // Stored for the next run.
    await idbKeyval.set("e2e-draft", { title: "draft", pages: [1, 2, 3] });
    localStorage.setItem("e2e-kept", "local");
    document.cookie = "e2e_kept=cookie; max-age=31536000; path=/";
  } else {
    // The page is as wide as the window: at 110% it is 1/1.1 of it in CSS pixels.
    var unzoomed = window.outerWidth;
    check("window size kept", window.outerWidth === 1100 && window.outerHeight === 760, [window.outerWidth, window.outerHeight]);
    check("zoom kept", near(window.innerWidth, unzoomed / 1.1), [unzoomed, window.innerWidth]);
    await pressAndSee("key ctrl+0", "Control+0");
    await widthBecomes(function (w) { return near(w, unzoomed); }, "zoom reset");
    var draft = await idbKeyval.get("e2e-draft");
    check("IndexedDB kept", draft && draft.pages && draft.pages.join() === "1,2,3", draft);
    check("local storage kept", localStorage.getItem("e2e-kept") === "local", localStorage.getItem("e2e-kept"));
    check("cookie kept", document.cookie.indexOf("e2e_kept=cookie") >= 0, document.cookie);
  }

  // Both runs: the service worker, axios through the proxy.
  try {
    var registration = await navigator.serviceWorker.register("sw.js");
    await navigator.serviceWorker.ready;
    if (!navigator.serviceWorker.controller) {
      await new Promise(function (resolve) { navigator.serviceWorker.addEventListener("controllerchange", resolve); });
    }
    var answer = await (await fetch("from-service-worker", { cache: "no-store" })).text();
    check("service worker", answer === "answered by the service worker", answer);
    check("service worker scope", registration.scope.indexOf(location.origin) === 0, registration.scope);
  } catch (e) {
    check("service worker", false, String(e));
  }
  var echoHost = (await (await fetch("echo-host.json", { cache: "no-store" })).json()).host;
  var echoed = await axios.post("https://" + echoHost + "/axios", { run: run });
  check("axios through the proxy", echoed.status === 200 && echoed.data.path === "/axios" &&
        JSON.parse(echoed.data.body).run === run, echoed.data);
});
