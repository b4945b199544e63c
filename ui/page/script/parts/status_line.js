// The status lines over the lists: the modem's connection (beside the
// timers' heading) and the upload's state (beside the recent times'), with
// an upload's failure written out under it, and the times that are not
// on disk while their save fails.
// It changes only its own elements (#modemDot, #modemStatus, #uploadStatus,
// #uploadDot, #uploadText and #uploadError).

class StatusLine extends Part {
  renderStatus() {
    const snap = this.snap;
    const modemDot = $("modemDot");
    const modemStatus = $("modemStatus");
    const port = snap.port ?? "";
    if (!snap.running) {
      put(modemDot, "className", "dot");
      putParts(modemStatus, "off", ["Not started"]);
    } else if (snap.reconnecting) {
      put(modemDot, "className", "dot bad pulse");
      putParts(modemStatus, `lost ${port}`, ["Modem unplugged? Reconnecting to ", coreSpan(port), "…"]);
    } else if (snap.paused) {
      put(modemDot, "className", "dot warn");
      putParts(modemStatus, "paused", ["Modem paused"]);
    } else {
      put(modemDot, "className", "dot ok");
      putParts(modemStatus, `on ${port}`, [port ? coreSpan(port) : "Connected"]);
    }

    const totals = snap.totals || {};
    const pending = totals.local || 0;
    const synced = totals.synced || 0;
    const skipped = totals.skipped || 0;
    const upload = snap.upload || {};
    let dot = "dot";
    let text;
    let tip = null;
    let failure = null;
    if (!this.config.clubConfigured) {
      if (pending > 0) dot = "dot bad";
      text = pending > 0 ? `No club set · ${pending} not synced` : "No club set";
      tip = "Connect to your Moxen club in Settings to sync times";
    } else if (pending > 0 && upload.lastError) {
      dot = "dot bad";
      text = `Sync failing · ${pending} pending`;
      const wait = upload.retryAt ? Math.ceil((upload.retryAt - Date.now()) / 1000) : 0;
      const error = String(upload.lastError);
      const retry = wait > 0 ? ` (trying again in ${wait} s)` : "";
      tip = `${iso(error)}${retry}`;
      // Also on the page, under the status: not only in a tooltip.
      failure = { key: `${error}${retry}`, parts: [coreSpan(error), retry] };
    } else if (pending > 0) {
      dot = "dot warn";
      text = `${pending} pending`;
    } else {
      dot = "dot ok";
      if (synced + skipped === 0) text = "Nothing to sync";
      else text = skipped > 0 ? `All ${synced} synced · ${skipped} not sent` : `All ${synced} synced`;
    }
    // Synced or not, a time that is only in memory is not safe: the count
    // says so beside the upload's (the line above the lists says why).
    const saving = snap.saving || {};
    const unsaved = saving.unsavedTimes || 0;
    if (unsaved > 0 && (saving.times || saving.purgedKeys)) {
      dot = "dot bad";
      text = `${text} · ${unsaved} not saved to disk`;
    }
    put($("uploadDot"), "className", dot);
    put($("uploadText"), "textContent", text);
    // What is announced is the upload's state, not its counts, which change
    // with every time at race pace; a sync that works from the start is not
    // announced at all.
    const said = $("uploadState");
    const state = !this.config.clubConfigured ? "No club set" : failure ? "Sync failing" : said.textContent ? "Syncing" : "";
    put(said, "textContent", state);
    setTitle($("uploadStatus"), tip);
    const shown = $("uploadError");
    put(shown, "hidden", !failure);
    if (failure) putParts(shown, failure.key, failure.parts);
    setTitle(shown, failure ? tip : null);
  }
}
