// The layered storage under "_data" and a whole update cycle against the reference update server.
// The stamp of the installed web app as injected when the page started, before any call: the
// version check at start-up has recorded it by then.
var startTimeStamp = __bridge.currentTimeStamp;
e2e.finish(async function () {
  var check = e2e.check, expect = e2e.expectAnswer, call = e2e.call;
  async function text(path) {
    var response = await fetch(path, { cache: "no-store" });
    return { status: response.status, body: await response.text(), error: response.headers.get("X-Storage-Error") };
  }

  var shippedMap = JSON.parse((await text("/_data/ovk-filemap.json")).body);
  check("installed stamp at start", typeof shippedMap.ts === "number" && startTimeStamp === shippedMap.ts,
        [startTimeStamp, shippedMap.ts]);

  var shipped = await text("/_data/data/hello.json");
  check("shipped file", shipped.status === 200 && shipped.body.indexOf("hello from bundle.db") >= 0, shipped);
  var missing = await text("/_data/data/nothing.json");
  check("missing file", missing.status === 404 && missing.error === "100", missing);
  var traversal = await text("/_data/data/%2e%2e/%2e%2e/etc/passwd");
  check("traversal refused", traversal.status === 400 || traversal.status === 404, traversal);

  // "file": the page's private files over the same layered storage.
  await expect("writeText", "file.writeText", JSON.stringify({ text: "saved by the page", path: "notes/a.txt", protected: false }), "success", true);
  await expect("readText", "file.readText", JSON.stringify("notes/a.txt"), "success", "saved by the page");
  await expect("isFile", "file.isFile", JSON.stringify("notes/a.txt"), "success", true);
  await expect("isDir", "file.isDir", JSON.stringify("notes"), "success", true);
  var listed = await expect("listFiles", "file.listFiles", JSON.stringify("notes"), "success");
  check("listed", JSON.stringify(listed.value) === JSON.stringify(["a.txt"]), listed.value);
  var served = await text("/_data/notes/a.txt");
  check("page's file served under _data", served.status === 200 && served.body === "saved by the page", served);
  var base = await expect("getLocalBaseURL", "file.getLocalBaseURL", undefined, "success");
  check("local base", typeof base.value === "string" && base.value.indexOf(location.origin + "/_data") === 0, base.value);
  // Storage errors reach the page as the storage's own number (then the bridge's 12).
  var outside = await call("file.readText", JSON.stringify("../../settings.json"));
  check("readText outside refused", outside.outcome === "failure", outside);
  await expect("remove", "file.remove", JSON.stringify("notes/a.txt"), "success", true);
  var removed = await call("file.readText", JSON.stringify("notes/a.txt"));
  check("readText removed", removed.outcome === "failure" && removed.value === 100, removed);

  var server = JSON.parse((await text("/_webapp/update-url.json")).body).url;
  await expect("file list without URL", "update.updateFileList", JSON.stringify("not a url"), "failure", 12);
  var list = await expect("file list", "update.updateFileList", JSON.stringify(server + "/ovk-filemap.json"), "success");
  check("missing bytes", list.value && list.value.size > 0, list.value);
  check("time stamp", list.value && list.value.timestamp === 1700000000, list.value);

  var progress = [];
  var update = await call("update.updateMissingFiles", JSON.stringify(server + "/missing"), { extra: true });
  check("update succeeded", update.outcome === "success" && update.value === true, update);
  progress = update.extras;
  check("download progress", progress.some(function (p) { return p.step === 0; }), progress);
  check("install progress", progress.some(function (p) { return p.step === 1; }), progress);
  check("progress ends at 1", progress.length > 0 && progress[progress.length - 1].progress === 1, progress);

  var updated = await text("/_data/data/hello.json");
  check("updated file served", updated.status === 200 && updated.body.indexOf("hello from the update") >= 0, updated);
  var added = await text("/_data/data/added.txt");
  check("added file served", added.status === 200 && added.body.indexOf("new in version 2") >= 0, added);
  check("timestamp injected", __bridge.currentTimeStamp === 0 || typeof __bridge.currentTimeStamp === "number", __bridge.currentTimeStamp);
  await e2e.waitFor(function () { return __bridge.currentTimeStamp === 1700000000; }, 5000, "the new installed stamp")
    .catch(function () { check("installed stamp after the update", false, __bridge.currentTimeStamp); });
});
