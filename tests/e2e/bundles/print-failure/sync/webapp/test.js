// A print whose document does not load: the copy of the page that the container lays out for
// printing (where there is no bridge) stops its own load. The job must end without printing
// (the runner checks that no PDF was written) and log the failure; the container ends the job
// before it quits, so the page asks to close right away.
document.getElementById("trap").innerHTML =
  "<scr" + "ipt>if (!window.__bridge) window.stop();</scr" + "ipt>";

e2e.finish(async function () {
  window.print();
});
