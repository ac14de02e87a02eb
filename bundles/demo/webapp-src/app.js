(function () {
  "use strict";
  var output = document.getElementById("output");
  function show(text) { output.textContent = text + "\n" + output.textContent; }
  // An error as a person reads it: a sentence, and the code for whoever looks into it in small print.
  function sayError(element, sentence, code) {
    element.textContent = sentence;
    if (code === undefined || code === null) return;
    var small = document.createElement("small");
    small.className = "code";
    small.textContent = "(code " + code + ")";
    element.appendChild(small);
  }

  function renderFacts() {
    var keys = ["os", "shortVersion", "buildNumber", "locale", "getProxyURL", "isNetworkReachable",
                "connectionType", "currentTimeStamp", "canReadWriteProjectExports"];
    var table = document.getElementById("facts");
    table.innerHTML = "";
    keys.forEach(function (key) {
      var row = table.insertRow();
      row.insertCell().textContent = key;
      row.insertCell().textContent = JSON.stringify(window.__bridge ? __bridge[key] : undefined);
    });
  }

  if (!window._osx) {
    show("No bridge: open this page inside Passepartout.");
    return;
  }

  renderFacts();
  setInterval(renderFacts, 2000);

  function message() { return document.getElementById("message").value; }
  document.getElementById("log").onclick = function () {
    _osx.general.log(message());
    show("logged: " + message());
  };
  document.getElementById("toast").onclick = function () {
    _osx.general.showNotification({ message: message(), duration: 2, type: "toast" });
  };
  document.getElementById("banner").onclick = function () {
    _osx.general.showNotification({ message: message(), duration: 0, type: "banner" });
  };
  document.getElementById("progress").onclick = function () {
    _osx.general.showModal("Working on it…");
    setTimeout(function () { _osx.general.hideModal(); }, 2000);
  };
  document.getElementById("debug").onclick = function () {
    _osx.general.isInDebugMode().then(function (on) { show("debug mode: " + on); });
  };
  document.getElementById("orientation").onclick = function () {
    _osx.orientation.type().then(function (t) { show("orientation: " + t); },
                                 function (code) { show("The screen's orientation is not known on this computer. (code " + code + ")"); });
  };

  var closeLog = document.getElementById("closeLog");
  _osx.general.addCloseRequestHandler(undefined, {
    onExtra: function () {
      if (document.getElementById("allowClose").checked) {
        _osx.general.closeApplication();
      } else {
        closeLog.textContent = "A close request arrived at " + new Date().toLocaleTimeString() + " and was declined.";
      }
    }
  }).then(function (id) { show("close handler " + id + " registered"); });

  // The application menu asks these two functions about its core items.
  var saves = 0;
  window.ovk = { osx: { menu: {
    itemProperties: function (id) {
      var dirty = document.getElementById("dirty").checked;
      switch (id) {
        case "project": return JSON.stringify({ title: "Project" });
        case "project.new": return JSON.stringify({ title: "New Project", enabled: true });
        case "project.save": return JSON.stringify({ title: "Save \u201c" + savedProjects.currentName() + "\u201d" + (saves ? " (" + saves + " saved)" : ""), enabled: dirty });
        case "project.print": return JSON.stringify({ title: "Print…", enabled: true });
      }
      return JSON.stringify({});
    },
    action: function (id) {
      show("menu: " + id);
      // The menu's project items work on the saved projects below; "Save" replaces the saved
      // project of the current name.
      if (id === "project.new") savedProjects.startNew();
      if (id === "project.save") savedProjects.save(true).then(function (saved) { if (saved) saves++; });
      if (id === "project.print") window.print();
    },
  } } };

  var notificationLog = document.getElementById("notifications");
  function noted(name) { notificationLog.textContent = new Date().toLocaleTimeString() + " " + name + "\n" + notificationLog.textContent; }
  ["VQConnectionTypeDidChange", "NetworkReachabilityDidChangeNotification", "DemoNotification"].forEach(function (name) {
    _osx.notifications.registerCallback(name, { onSuccess: noted });
  });
  document.getElementById("notify").onclick = function () { _osx.notifications.postNotification("DemoNotification"); };
  document.getElementById("print").onclick = function () { window.print(); };
  document.getElementById("signin").onclick = function () {
    // The sign-in window shows the vendor's sign-in pages (https, or a server on this machine, as
    // the demo's update server is); it never shows the page's own origin, whose data it cannot see.
    _osx.webview.open({ url: "http://127.0.0.1:8765/signin.html", regex: "signed-in", width: 520, height: 420 })
      .then(function (url) { show("signed in, the window reached " + url); },
            function (code) { show("sign-in failed with code " + code); });
  };

  // Pictures: root folders, a folder's pictures slice by slice with cached renditions, watching,
  // and retained copies for a demo project.
  var pictureInfo = document.getElementById("pictureInfo");
  var grid = document.getElementById("pictureGrid");
  var currentWatch = null;
  function showRootFolders() {
    _osx.picture.getRootFolders().then(function (folders) {
      var row = document.getElementById("rootFolders");
      row.innerHTML = "";
      folders.forEach(function (folder) {
        var button = document.createElement("button");
        button.textContent = folder.name || folder.id;
        button.onclick = function () { openFolder(folder); };
        row.appendChild(button);
      });
    }, function (code) { sayError(pictureInfo, "No picture folders can be shown.", code); });
  }
  // Tiles are listed by name (folders first), whatever order the slices come in.
  var byName = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });
  function sortKey(tile) { return (tile.dataset.type === "folder" ? "0" : "1") + tile.dataset.name; }
  function insertSorted(tile) {
    var before = Array.prototype.find.call(grid.children, function (other) {
      return byName.compare(sortKey(tile), sortKey(other)) < 0;
    });
    grid.insertBefore(tile, before || null);
  }
  function addTile(item) {
    var tile = document.createElement("div");
    tile.className = "tile";
    tile.dataset.id = item.id;
    tile.dataset.name = item.name || "";
    tile.dataset.type = item.type;
    if (savedProjects.holds(item.id)) tile.classList.add("kept");
    var image = document.createElement("img");
    tile.appendChild(image);
    tile.appendChild(document.createTextNode(item.name));
    insertSorted(tile);
    if (item.type === "folder") {
      image.src = item.icon;
      tile.onclick = function () { openFolder(item); };
      return;
    }
    _osx.picture.loadScaledImage({ imageID: item.id, keepPng: false, size: 256 }).then(function (url) { image.src = url; });
    tile.onclick = function () {
      _osx.picture.retainImage({ imageID: item.id, context: "demo-project" }).then(function () {
        tile.classList.add("kept");
        savedProjects.keep({ id: item.id, name: item.name });
        document.getElementById("dirty").checked = true;
        pictureInfo.textContent = item.name + " is kept for the demo project.";
      }, function (code) { sayError(pictureInfo, item.name + " could not be kept for the project.", code); });
    };
  }
  function openFolder(folder) {
    grid.innerHTML = "";
    var count = 0;
    pictureInfo.textContent = "Listing " + (folder.name || folder.id) + "…";
    _osx.picture.getItems(folder.id, { onSuccess: function (slice) {
      var items = Array.isArray(slice) ? slice : slice.items;
      items.forEach(addTile);
      count += items.length;
      pictureInfo.textContent = count + " items in " + (folder.name || folder.id) + ", by name";
    } }).catch(function (code) { sayError(pictureInfo, "The folder's pictures cannot be listed.", code); });
    if (currentWatch !== folder.id) {
      currentWatch = folder.id;
      _osx.picture.watchFolder(folder.id, { onExtra: function () { if (currentWatch === folder.id) openFolder(folder); } });
    }
  }
  document.getElementById("addFolder").onclick = function () { _osx.picture.presentOpenPanel(); };
  _osx.notifications.registerCallback("VQImageLibraryRootItemsDidChange", { onSuccess: showRootFolders });
  showRootFolders();

  // ---- Project: saved projects (the load/save module) ----
  // The demo's state (the pictures kept in the Pictures section and the text box's text) is saved
  // as a JSON file through the load/save module, which the page reaches as the remote host
  // "container.projects": ajax-proxy.js sends the request to the container's proxy, and the
  // container answers it from the folder "Pictures/<application name>".
  var savedProjects = (function () {
    var host = "https://container.projects/";
    var info = document.getElementById("projectInfo");
    var list = document.getElementById("projectSaved");
    var strip = document.getElementById("projectPictures");
    // One file per project, named after it; a "/" would make a subfolder.
    function fileOf(name) { return name.trim().replace(/[\/\\]/g, "-") + ".json"; }
    function address(file) { return host + encodeURIComponent(file); }
    function displayName(file) { return file.replace(/\.json$/, ""); }
    function say(text) { info.textContent = text; }

    // The project's own pictures: those kept since it was started or opened. The grid highlights
    // them; the strip shows them.
    var pictures = [];
    function holds(id) { return pictures.some(function (picture) { return picture.id === id; }); }
    function showPictures() {
      Array.prototype.forEach.call(document.querySelectorAll("#pictureGrid .tile"), function (tile) {
        tile.classList.toggle("kept", holds(tile.dataset.id));
      });
      strip.innerHTML = "";
      pictures.forEach(function (picture) {
        var image = document.createElement("img");
        image.title = picture.name;
        strip.appendChild(image);
        _osx.picture.loadScaledImage({ imageID: picture.id, keepPng: false, size: 128 })
          .then(function (url) { image.src = url; }, function () { image.alt = picture.name + " (missing)"; });
      });
    }
    function keep(picture) {
      if (holds(picture.id)) return;
      pictures.push(picture);
      showPictures();
    }

    function state() {
      return { format: "passepartout-demo-project", version: 1, text: document.getElementById("text").value,
               pictures: pictures.slice() };
    }

    function currentName() { return document.getElementById("projectName").value.trim(); }

    function save(overwrite) {
      var name = currentName();
      if (!name) { say("Give the project a name first."); return Promise.resolve(false); }
      var project = state();
      return fetch(address(fileOf(name)) + (overwrite ? "?overwrite=true" : ""),
                   { method: "POST", body: JSON.stringify(project) }).then(function (response) {
        if (response.status === 422) {
          say("A project named \u201c" + name + "\u201d exists already: tick \u201creplace\u201d to save over it.");
          return false;
        }
        if (!response.ok) {
          sayError(info, "\u201c" + name + "\u201d could not be saved.", response.status);
          return false;
        }
        say("Saved \u201c" + name + "\u201d with " + project.pictures.length + " pictures.");
        document.getElementById("dirty").checked = false;
        refresh();
        return true;
      });
    }

    function refresh() {
      return fetch(host + "?ext=json&list=/").then(function (response) {
        if (response.status === 404) return { files: [] };  // nothing saved yet: no folder
        return response.json();
      }).then(function (answer) {
        var selected = list.value;
        list.innerHTML = "";
        answer.files.sort().forEach(function (file) {
          var option = document.createElement("option");
          option.value = file;
          option.textContent = displayName(file);
          list.appendChild(option);
        });
        if (selected) list.value = selected;
        document.getElementById("projectCount").textContent = answer.files.length + " saved";
      }, function (error) { sayError(info, "The saved projects cannot be listed.", error.message); });
    }

    function selected() {
      if (!list.value) say("Choose a saved project first.");
      return list.value;
    }

    function open() {
      var file = selected();
      if (!file) return Promise.resolve();
      return fetch(address(file)).then(function (response) {
        if (!response.ok) throw new Error("status " + response.status);
        return response.json();
      }).then(function (project) {
        document.getElementById("projectName").value = displayName(file);
        document.getElementById("text").value = project.text;
        pictures = (project.pictures || []).slice();
        showPictures();
        document.getElementById("dirty").checked = false;
        say("Opened \u201c" + displayName(file) + "\u201d: " + project.pictures.length + " pictures, its text is in the text box.");
      }).catch(function (error) { sayError(info, "\u201c" + displayName(file) + "\u201d could not be opened.", error.message); });
    }

    function rename() {
      var file = selected();
      var name = document.getElementById("projectNewName").value.trim();
      if (!file) return Promise.resolve();
      if (!name) { say("Type the new name first."); return Promise.resolve(); }
      return fetch(address(file) + "?rename=" + encodeURIComponent(fileOf(name)), { method: "POST" }).then(function (response) {
        if (response.ok) {
          say("Renamed \u201c" + displayName(file) + "\u201d to \u201c" + name + "\u201d.");
          list.value = "";
        } else {
          sayError(info, "\u201c" + displayName(file) + "\u201d could not be renamed: a project may have that name already.",
                   response.status);
        }
        return refresh();
      });
    }

    function remove() {
      var file = selected();
      if (!file) return Promise.resolve();
      if (!window.confirm("Delete \u201c" + displayName(file) + "\u201d? It cannot be brought back.")) return Promise.resolve();
      return fetch(address(file), { method: "DELETE" }).then(function (response) {
        if (response.ok) {
          say("Deleted \u201c" + displayName(file) + "\u201d.");
        } else {
          sayError(info, "\u201c" + displayName(file) + "\u201d could not be deleted.", response.status);
        }
        list.value = "";
        return refresh();
      });
    }

    // The menu's "New Project": an empty project with a fresh name.
    function startNew() {
      document.getElementById("projectName").value = "Untitled";
      document.getElementById("text").value = "";
      pictures = [];
      showPictures();
      document.getElementById("dirty").checked = false;
      say("A new project.");
    }

    document.getElementById("projectSave").onclick = function () { save(document.getElementById("projectOverwrite").checked); };
    document.getElementById("projectRefresh").onclick = refresh;
    document.getElementById("projectOpen").onclick = open;
    document.getElementById("projectRename").onclick = rename;
    document.getElementById("projectDelete").onclick = remove;
    document.getElementById("text").addEventListener("input", function () { document.getElementById("dirty").checked = true; });
    refresh();
    return { save: save, refresh: refresh, startNew: startNew, currentName: currentName, holds: holds, keep: keep,
             pictureIds: function () { return pictures.map(function (picture) { return picture.id; }); } };
  })();
  // ---- end of saved projects ----
  // Project archives: the demo's state (the kept pictures and the text box's text) exported as a
  // ".prj" archive through the save panel, and imported again through the open panel; the
  // imported pictures are retained for "demo-import" and shown as thumbnails.
  var projectArchiveInfo = document.getElementById("projectArchiveInfo");
  var importedPictures = document.getElementById("importedPictures");
  function describeProjectError(what, error) {
    if (error && error.code === 0) {
      projectArchiveInfo.textContent = what + " cancelled.";
      return;
    }
    var sentence = what === "Import" ? "The file could not be imported: it is not a project archive, or it is damaged."
                                     : "The project could not be exported.";
    sayError(projectArchiveInfo, sentence, error && error.code);
  }
  document.getElementById("exportProject").onclick = function () {
    var state = { text: document.getElementById("text").value, pictureIds: savedProjects.pictureIds() };
    projectArchiveInfo.textContent = "Exporting…";
    _osx.project.writeProjectExport({
      projectJson: JSON.stringify(state),
      metaJson: JSON.stringify({ application: "Passepartout Demo", exported: new Date().toISOString() }),
      pictureIds: state.pictureIds,
      title: "Demo project",
    }).then(function (path) {
      projectArchiveInfo.textContent = "Exported " + state.pictureIds.length + " pictures to " + path;
    }, function (error) { describeProjectError("Export", error); });
  };
  document.getElementById("importProject").onclick = function () {
    projectArchiveInfo.textContent = "Importing…";
    _osx.project.readProjectExport("demo-import").then(function (response) {
      var state = response.projectJson ? JSON.parse(response.projectJson) : {};
      if (typeof state.text === "string") document.getElementById("text").value = state.text;
      importedPictures.innerHTML = "";
      Object.keys(response.pictureIdMap).forEach(function (oldId) {
        var tile = document.createElement("div");
        tile.className = "tile";
        tile.dataset.oldId = oldId;
        tile.dataset.id = response.pictureIdMap[oldId];
        var image = document.createElement("img");
        tile.appendChild(image);
        tile.appendChild(document.createTextNode(oldId.split("+").pop()));
        importedPictures.appendChild(tile);
        _osx.picture.loadScaledImage({ imageID: tile.dataset.id, keepPng: false, size: 256 })
          .then(function (url) { image.src = url; });
      });
      projectArchiveInfo.textContent = "Imported \"" + response.title + "\" with " + response.pictureItems.length +
        " pictures.";
    }, function (error) { describeProjectError("Import", error); });
  };

  // Incremental update against the reference update server that scripts/run-demo.sh starts on
  // port 8765; a bundle may name another one in sync/webapp/update-url.json.
  var updateServer = "http://127.0.0.1:8765";
  fetch("/_webapp/update-url.json", { cache: "no-store" }).then(function (r) { return r.ok ? r.json() : null; })
    .then(function (configured) { if (configured && configured.url) updateServer = configured.url; })
    .catch(function () {});
  function showVersion() {
    fetch("/_data/version.json", { cache: "no-store" }).then(function (r) { return r.json(); }).then(function (v) {
      document.getElementById("version").textContent = v.version;
      document.getElementById("versionNote").textContent = "(" + v.note + ")";
    });
  }
  showVersion();
  var updateInfo = document.getElementById("updateInfo");
  document.getElementById("checkUpdate").onclick = function () {
    updateInfo.textContent = "Checking…";
    _osx.update.updateFileList(updateServer + "/ovk-filemap.json").then(function (list) {
      if (list.size > 0) {
        updateInfo.textContent = (list.size / 1024).toFixed(1) + " KiB to download.";
        document.getElementById("installUpdate").disabled = false;
      } else {
        updateInfo.textContent = "The web app is up to date.";
      }
    }, function (code) { sayError(updateInfo, "The update server cannot be reached; try again later.", code); });
  };
  document.getElementById("installUpdate").onclick = function () {
    var bar = document.getElementById("updateProgress");
    _osx.update.updateMissingFiles(updateServer + "/missing", {
      onExtra: function (p) {
        bar.value = p.progress;
        updateInfo.textContent = (p.step === 0 ? "Downloading " : "Installing ") + Math.round(p.progress * 100) + " %";
      }
    }).then(function () {
      updateInfo.textContent = "Installed.";
      document.getElementById("installUpdate").disabled = true;
      showVersion();
    }, function (code) { sayError(updateInfo, "The update could not be installed; the web app is unchanged.", code); });
  };

  // Text boxes: the container renders HTML text to a PNG at print resolution.
  var fontSelect = document.getElementById("font");
  _osx.text.getFonts().then(function (fonts) {
    var seen = {};
    fonts.forEach(function (font) {
      if (seen[font.name]) return;
      seen[font.name] = true;
      var option = document.createElement("option");
      option.value = font.name;
      option.textContent = font.name + (font.path ? " (bundle)" : "");
      fontSelect.appendChild(option);
    });
    var preferred = ["DejaVu Serif", "Liberation Serif", "DejaVu Sans"].filter(function (n) { return seen[n]; })[0];
    if (preferred) fontSelect.value = preferred;
  });
  function escapeHtml(text) {
    return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
  }
  document.getElementById("render").onclick = function () {
    var size = Number(document.getElementById("fontSize").value) || 6;
    var style = "font-family: '" + fontSelect.value + "'; font-size: " + size + "mm; line-height: " + (size * 1.25) + "mm;" +
      (document.getElementById("bold").checked ? " font-weight: bold;" : "") +
      (document.getElementById("italic").checked ? " font-style: italic;" : "");
    var html = document.getElementById("text").value.split("\n").map(function (line) {
      return "<p style=\"text-align: center\"><span style=\"" + style + "\">" + escapeHtml(line) + "</span></p>";
    }).join("");
    var request = { html: html, width: Number(document.getElementById("boxWidth").value),
                    height: Number(document.getElementById("boxHeight").value), dpi: 300,
                    forceCenter: document.getElementById("center").checked };
    _osx.text.renderHTML(request).then(function (answer) {
      document.getElementById("rendered").src = answer.url;
      document.getElementById("copyImage").disabled = false;
      document.getElementById("renderInfo").textContent = answer.width + " × " + answer.height + " px, " +
        answer.sizeInBytes + " bytes" + (answer.isClipped ? " — the text does not fit the box!" : "");
    }, function (code) { sayError(document.getElementById("renderInfo"), "The text box could not be drawn.", code); });
  };

  // The rendered text as a PNG on the clipboard, for pasting into another program: the image is
  // drawn into a canvas and its blob awaited before the clipboard is written.
  document.getElementById("copyImage").onclick = async function () {
    var info = document.getElementById("copyInfo");
    var image = document.getElementById("rendered");
    try {
      await image.decode();
      var canvas = document.createElement("canvas");
      canvas.width = image.naturalWidth;
      canvas.height = image.naturalHeight;
      canvas.getContext("2d").drawImage(image, 0, 0);
      var blob = await new Promise(function (resolve) { canvas.toBlob(resolve, "image/png"); });
      await navigator.clipboard.write([new ClipboardItem({ "image/png": blob })]);
      info.textContent = "Copied " + canvas.width + " × " + canvas.height + " px.";
    } catch (e) {
      info.textContent = "Copy failed: " + e.name + ": " + e.message;
    }
  };

  // Downloads: the container asks where to save and tells the page how it ended.
  document.getElementById("downloadNotes").onclick = function () {
    var link = document.createElement("a");
    link.href = URL.createObjectURL(new Blob([document.getElementById("text").value + "\n"], { type: "text/plain" }));
    link.download = "text-box.txt";
    link.click();
    setTimeout(function () { URL.revokeObjectURL(link.href); }, 60000);
  };
  window.addEventListener("passepartout-download", function (event) {
    var detail = event.detail;
    document.getElementById("downloadInfo").textContent = detail.status === "saved"
      ? "Saved " + detail.name + " to " + detail.path
      : "The download of " + detail.name + " was " + detail.status + ".";
  });

  _osx.general.webViewDidInit();
})();
