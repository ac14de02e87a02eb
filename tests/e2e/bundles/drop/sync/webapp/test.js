// Folders dropped onto the window (delivered by the test hook PASSEPARTOUT_E2E_DROP through the
// window's real drop target once the page reported its start): they become chosen folders, files
// are refused, a folder dropped twice is chosen once, and every drop that was taken tells the
// page that the root folders changed.
var changes = 0;
_osx.notifications.registerCallback("VQImageLibraryRootItemsDidChange", { onSuccess: function () { changes++; } });
_osx.general.webViewDidInit();

e2e.finish(async function () {
  var check = e2e.check;
  async function rootNames() {
    var answer = await e2e.call("picture.getRootFolders");
    return answer.outcome === "success" ? answer.value.map(function (folder) { return folder.name; }) : [];
  }
  function count(names, name) { return names.filter(function (n) { return n === name; }).length; }

  var names = [];
  var deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    names = await rootNames();
    if (count(names, "dropped-a") && count(names, "dropped-b")) break;
    await e2e.sleep(200);
  }
  // Late drops and notifications would show up in this time.
  await e2e.sleep(1000);
  names = await rootNames();
  check("the dropped folder a is chosen once", count(names, "dropped-a") === 1, names);
  check("the dropped folder b is chosen once", count(names, "dropped-b") === 1, names);
  check("files are never chosen", count(names, "note.txt") === 0, names);
  check("missing items are never chosen", count(names, "missing-folder") === 0, names);
  check("one notification per drop taken", changes === 3, changes);
});
