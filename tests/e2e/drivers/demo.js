// Drives the demo bundle's own page as a new user would: open the desktop's media index (when the
// runner started a private one), add a folder through the open panel
// (answered by the test panel hook), open it and wait for its thumbnails, save, list, rename, open
// and delete a project through the load/save module, export the project with two kept pictures and
// import it again, render a text box and copy its image, check
// for the web app update and install it, then close. Injected in test mode through
// PASSEPARTOUT_TEST_DRIVER; reports "E2E-RESULT ..." to the container's log.
(function () {
  "use strict";
  // The start page only forwards to the web app under "_data".
  if (location.pathname !== "/_data/index.html" || !window._osx) return;
  var failures = [];
  function sleep(ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); }
  async function waitFor(predicate, ms, what) {
    var deadline = Date.now() + ms;
    while (!predicate()) {
      if (Date.now() > deadline) throw new Error("timeout waiting for " + what);
      await sleep(50);
    }
  }
  function check(label, condition, detail) {
    if (!condition) failures.push(label + (detail === undefined ? "" : " (" + JSON.stringify(detail) + ")"));
  }
  function byId(id) { return document.getElementById(id); }
  function text(id) { return byId(id).textContent; }

  async function pictures() {
    byId("addFolder").click();
    var folderButton = null;
    await waitFor(function () {
      folderButton = Array.prototype.find.call(byId("rootFolders").querySelectorAll("button"),
                                               function (b) { return b.textContent === "demo-pictures"; });
      return folderButton;
    }, 15000, "the chosen folder among the root folders");
    folderButton.click();
    await waitFor(function () { return /^3 items in demo-pictures/.test(text("pictureInfo")); }, 15000,
                  "the folder's three pictures");
    var images = byId("pictureGrid").querySelectorAll(".tile img");
    check("three tiles", images.length === 3, images.length);
    await waitFor(function () {
      return Array.prototype.every.call(images, function (i) { return i.complete && i.naturalWidth > 0; });
    }, 20000, "rendered thumbnails").catch(function (e) { failures.push(e.message); });
    Array.prototype.forEach.call(images, function (image) {
      check("thumbnail " + image.src + " has a size", image.naturalWidth > 0 && image.naturalHeight > 0,
            [image.naturalWidth, image.naturalHeight]);
      check("thumbnail within 256 px", Math.max(image.naturalWidth, image.naturalHeight) <= 256,
            [image.naturalWidth, image.naturalHeight]);
    });
  }

  // The desktop's media index, when the runner started a private one: its root folder "Photos"
  // holds the indexed folders, whose pictures get thumbnails like any other.
  async function mediaIndex() {
    var response = await fetch(location.origin + "/_webapp/media-index.json").catch(function () { return null; });
    if (!response || !response.ok) {
      _osx.general.log("demo driver: no private media index in this run");
      return;
    }
    var photos = null;
    await waitFor(function () {
      photos = Array.prototype.find.call(byId("rootFolders").querySelectorAll("button"),
                                         function (b) { return b.textContent === "Photos"; });
      return photos;
    }, 30000, "the media index's root folder");
    // Opened twice: the second time the thumbnails come from the rendition cache (the runner
    // expects the container's log line for that).
    for (var round = 1; round <= 2; round++) {
      photos.click();
      await waitFor(function () { return /^2 items in Photos/.test(text("pictureInfo")); }, 15000, "the indexed folders");
      var garden = Array.prototype.find.call(byId("pictureGrid").querySelectorAll(".tile"),
                                             function (tile) { return tile.dataset.name === "Garden"; });
      check("the indexed folder Garden", garden, Array.prototype.map.call(
          byId("pictureGrid").querySelectorAll(".tile"), function (tile) { return tile.dataset.name; }));
      garden.click();
      await waitFor(function () { return /^3 items in Garden/.test(text("pictureInfo")); }, 15000,
                    "the indexed folder's pictures");
      var images = byId("pictureGrid").querySelectorAll(".tile img");
      await waitFor(function () {
        return images.length === 3 && Array.prototype.every.call(images, function (i) { return i.complete && i.naturalWidth > 0; });
      }, 20000, "thumbnails of the indexed pictures, round " + round);
    }
  }

  // ---- Project: saved projects (the load/save module) ----
  function savedNames() {
    return Array.prototype.map.call(byId("projectSaved").options, function (o) { return o.value; });
  }
  function choose(file) {
    byId("projectSaved").value = file;
  }
  function setText(value) {
    byId("text").value = value;
    byId("text").dispatchEvent(new Event("input"));
  }

  async function savedProjects() {
    // The project: two kept pictures and a text.
    var tiles = byId("pictureGrid").querySelectorAll(".tile");
    tiles[0].click();
    tiles[1].click();
    await waitFor(function () { return byId("pictureGrid").querySelectorAll(".tile.kept").length === 2; }, 10000,
                  "two kept pictures");
    setText("Project text 42");
    byId("projectName").value = "E2E project";
    byId("projectOverwrite").checked = false;
    byId("projectSave").click();
    await waitFor(function () { return /^Saved \u201cE2E project\u201d with 2 pictures/.test(text("projectInfo")); }, 10000,
                  "the saved project");
    await waitFor(function () { return savedNames().indexOf("E2E project.json") >= 0; }, 10000, "the project in the list");
    check("dirty cleared by saving", !byId("dirty").checked);

    // Saving again under the same name is refused unless "replace" is ticked.
    byId("projectSave").click();
    await waitFor(function () { return /exists already/.test(text("projectInfo")); }, 10000, "the refused second save");

    // The menu's "Save" replaces the saved project of the current name.
    setText("Changed text");
    var properties = JSON.parse(window.ovk.osx.menu.itemProperties("project.save"));
    check("menu save enabled after a change", properties.enabled === true, properties);
    check("menu save names the project", /E2E project/.test(properties.title), properties);
    byId("projectInfo").textContent = "";
    window.ovk.osx.menu.action("project.save");
    await waitFor(function () { return /^Saved \u201cE2E project\u201d/.test(text("projectInfo")); }, 10000, "the menu's save");

    // Rename, then open under the new name.
    choose("E2E project.json");
    byId("projectNewName").value = "Renamed project";
    byId("projectRename").click();
    await waitFor(function () {
      var names = savedNames();
      return names.indexOf("Renamed project.json") >= 0 && names.indexOf("E2E project.json") < 0;
    }, 10000, "the renamed project");

    // Another project with a picture of its own is on screen when the saved one is opened: the
    // opened project shows only its own pictures, and saving it writes exactly those.
    window.ovk.osx.menu.action("project.new");
    setText("something else");
    tiles[2].click();
    await waitFor(function () { return tiles[2].classList.contains("kept"); }, 10000, "the other project's picture");
    var ownIds = [tiles[0].dataset.id, tiles[1].dataset.id].sort();
    choose("Renamed project.json");
    byId("projectOpen").click();
    await waitFor(function () { return /^Opened \u201cRenamed project\u201d: 2 pictures/.test(text("projectInfo")); }, 10000,
                  "the opened project");
    check("the opened project's text", byId("text").value === "Changed text", byId("text").value);
    check("the opened project's name", byId("projectName").value === "Renamed project", byId("projectName").value);
    var thumbnails = byId("projectPictures").querySelectorAll("img");
    check("the opened project's pictures", thumbnails.length === 2, thumbnails.length);
    await waitFor(function () {
      return Array.prototype.every.call(thumbnails, function (i) { return i.complete && i.naturalWidth > 0; });
    }, 15000, "the opened project's thumbnails");
    function keptIds() {
      return Array.prototype.map.call(byId("pictureGrid").querySelectorAll(".tile.kept"), function (tile) {
        return tile.dataset.id;
      }).sort();
    }
    check("the grid shows the opened project's pictures", JSON.stringify(keptIds()) === JSON.stringify(ownIds),
          [keptIds(), ownIds]);
    byId("projectInfo").textContent = "";
    window.ovk.osx.menu.action("project.save");
    await waitFor(function () { return /^Saved \u201cRenamed project\u201d/.test(text("projectInfo")); }, 10000,
                  "the opened project saved");
    check("the opened project saved with its pictures", /with 2 pictures/.test(text("projectInfo")), text("projectInfo"));
    var saved = await fetch("https://container.projects/" + encodeURIComponent("Renamed project.json"))
      .then(function (response) { return response.json(); });
    var savedIds = saved.pictures.map(function (picture) { return picture.id; }).sort();
    check("the saved file holds exactly the opened project's pictures",
          JSON.stringify(savedIds) === JSON.stringify(ownIds), [savedIds, ownIds]);

    // Delete (confirmed through the page's confirm dialog, answered by the test hook), and the
    // list is empty again.
    choose("Renamed project.json");
    byId("projectDelete").click();
    await waitFor(function () { return savedNames().length === 0 && text("projectCount") === "0 saved"; }, 10000,
                  "the empty list after deleting");

    // The menu's "New Project" starts over.
    window.ovk.osx.menu.action("project.new");
    check("a new project has no kept pictures", byId("pictureGrid").querySelectorAll(".tile.kept").length === 0);
    check("a new project's name", byId("projectName").value === "Untitled", byId("projectName").value);
  }
  // ---- end of saved projects ----

  // Project archives: keep two pictures, export the project through the save panel and import it
  // again through the open panel (both answered by the test panel hook). The import brings the
  // text back and the two pictures under new identifiers, retained for the importing owner, with
  // thumbnails.
  async function projectArchive() {
    var tiles = byId("pictureGrid").querySelectorAll(".tile");
    check("pictures to keep", tiles.length >= 2, tiles.length);
    tiles[0].click();
    tiles[1].click();
    await waitFor(function () { return byId("pictureGrid").querySelectorAll(".tile.kept").length === 2; }, 10000,
                  "two kept pictures");
    var keptIds = [tiles[0].dataset.id, tiles[1].dataset.id].sort();
    var text = byId("text").value;
    byId("exportProject").click();
    await waitFor(function () { return /^Exported 2 pictures to \//.test(byId("projectArchiveInfo").textContent); },
                  30000, "the export");
    byId("text").value = "changed after the export";
    byId("importProject").click();
    await waitFor(function () { return /^Imported /.test(byId("projectArchiveInfo").textContent); }, 30000,
                  "the import");
    check("import answer", byId("projectArchiveInfo").textContent === "Imported \"demo-project\" with 2 pictures.",
          byId("projectArchiveInfo").textContent);
    check("text restored by the import", byId("text").value === text, byId("text").value);
    var imported = Array.prototype.slice.call(byId("importedPictures").querySelectorAll(".tile"));
    var oldIds = imported.map(function (tile) { return tile.dataset.oldId; }).sort();
    var newIds = imported.map(function (tile) { return tile.dataset.id; });
    check("the id map leads from the kept pictures", JSON.stringify(oldIds) === JSON.stringify(keptIds),
          [oldIds, keptIds]);
    check("new identifiers", newIds.every(function (id) { return keptIds.indexOf(id) < 0 && id.length === 36; }),
          newIds);
    var info = await _osx.picture.getRetainedImageInfo({ imageIDs: newIds, context: "demo-import" });
    check("retained for the owner", info.length === 2 && info.every(function (i) { return i.exists === true; }), info);
    var images = byId("importedPictures").querySelectorAll("img");
    await waitFor(function () {
      return Array.prototype.every.call(images, function (i) { return i.complete && i.naturalWidth > 0; });
    }, 20000, "thumbnails of the imported pictures");
  }

  async function textBox() {
    await waitFor(function () { return byId("font").options.length > 0; }, 15000, "the font list");
    byId("render").click();
    await waitFor(function () { return text("renderInfo") !== ""; }, 15000, "the rendered text box");
    var rendered = byId("rendered");
    await waitFor(function () { return rendered.complete && rendered.naturalWidth > 0; }, 10000, "the text image");
    check("render answer", /px, \d+ bytes/.test(text("renderInfo")), text("renderInfo"));
    // The box is 80 mm wide, at 300 dpi about 945 pixels.
    check("text image width", Math.abs(rendered.naturalWidth - 945) <= 1, rendered.naturalWidth);
    // The image copy awaits the canvas blob before it writes the clipboard.
    byId("copyImage").click();
    await waitFor(function () { return text("copyInfo") !== ""; }, 10000, "the image copy");
    check("image copied", /^Copied \d+ × \d+ px\.$/.test(text("copyInfo")), text("copyInfo"));
  }

  async function update() {
    await waitFor(function () { return text("version") === "1.0"; }, 10000, "the shipped version");
    byId("checkUpdate").click();
    await waitFor(function () { return !byId("installUpdate").disabled; }, 15000, "something to install");
    check("bytes to download", /KiB to download/.test(text("updateInfo")), text("updateInfo"));
    byId("installUpdate").click();
    await waitFor(function () { return text("updateInfo") === "Installed."; }, 30000, "the installed update");
    await waitFor(function () { return text("version") === "2.0"; }, 10000, "the updated version");
  }

  // A download through the save panel (the panel hook answers it) and a link to another site,
  // which goes to the browser while the page stays.
  async function downloadsAndLinks() {
    byId("text").value = "Happy birthday, Anna!";
    byId("downloadNotes").click();
    await waitFor(function () { return /^Saved text-box\.txt to /.test(text("downloadInfo")); }, 15000,
                  "the saved download");
    var unloaded = false;
    window.addEventListener("pagehide", function () { unloaded = true; });
    byId("externalLink").click();
    await sleep(1500);
    check("the page stays after the external link", !unloaded && location.pathname === "/_data/index.html",
          location.href);
  }

  async function run() {
    await waitFor(function () { return byId("facts").rows.length > 0; }, 10000, "the page's start");
    for (var step of [mediaIndex, pictures, savedProjects, projectArchive, textBox, downloadsAndLinks, update]) {
      try {
        await step();
      } catch (e) {
        failures.push(step.name + ": " + e.message);
      }
    }
    var verdict = failures.length === 0 ? "E2E-RESULT PASS" : "E2E-RESULT FAIL: " + failures.join("; ");
    _osx.general.log(verdict);
    _osx.general.closeApplication();
  }
  run();
})();
