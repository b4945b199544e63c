// The recent times: the latest times of every timer, newest first, each with
// its timer, channel, bib and upload state.
// It changes only its own elements (#timesBody, #timesEmpty, and its scroll
// area, which takes no focus while squeezed to nothing).

const MAX_TIME_ROWS = 100;

class RecentTimes extends Part {
  bind() {
    watchListRoom($("timesBody").closest(".scroll"));
  }

  renderTimes() {
    const rows = (this.snap.recent || []).slice(0, MAX_TIME_ROWS);
    const first = rows[0];
    const sig = [totalTimes(this.snap), first ? first.acquired : "", statusSig(rows)].join("|");
    setRowsIfChanged($("timesBody"), sig, () =>
      recordRows(rows, (r) => [
        el("td", "mono", formatTime(r.microseconds)),
        el("td", "devnum", r.deviceNum),
        coreCell(r.chnlNum),
        coreCell(r.enteredBib),
        uploadCell(r.status),
      ]),
    );
    put($("timesEmpty"), "hidden", rows.length > 0);
  }
}
