// The dialogs: what becomes of the stored times when the club changes, the
// modem's new network, the clocks' sync, the update's install and a close
// while times are not saved. Each asks
// once and resolves to the operator's answer; the focus goes back to where
// it was.
// It changes only its own elements (the five <dialog>s and their texts);
// the parts that ask act on the answer.

class Dialogs extends Part {
  // Resolves to the value of the button that closed the dialog, or "cancel"
  // when it closed without one (Escape). The dialogs' buttons close them
  // through their forms, so nothing else is bound.
  askDialog(id, prepare) {
    const dialog = $(id);
    if (prepare) prepare(dialog);
    // The focus goes back where it was once the dialog is answered.
    const opener = document.activeElement;
    return new Promise((resolve) => {
      dialog.addEventListener("close", () => {
        if (opener && opener !== document.body && opener.isConnected && !opener.closest("[hidden]")) opener.focus();
        resolve(dialog.returnValue || "cancel");
      }, { once: true });
      dialog.returnValue = "";
      dialog.showModal();
    });
  }

  askClubTimes(clubName, count) {
    const club = () => (clubName ? coreSpan(clubName) : "the new club");
    return this.askDialog("clubTimesDialog", () => {
      $("clubTimesText").textContent =
        `There are ${count} times from your current club in this app. What should happen to them?`;
      $("clubTimesResend").replaceChildren("Resend old times to ", club());
      $("clubTimesNew").replaceChildren("Only send new times to ", club());
    });
  }

  askModemNetwork(network) {
    return this.askDialog("modemDialog", () => {
      $("modemDialogText").textContent =
        `Reprogram the modem to network ${network}? Talvens set to a different network will stop communicating until they are set to ${network} as well.`;
    });
  }

  askSync() {
    return this.askDialog("syncDialog");
  }

  // `unsaved`: the core's {unsavedTimes, timers, reason}. Asked again while
  // open, the texts are brought up to date and the first asking answers.
  askCloseAnyway(unsaved) {
    const times = Number(unsaved.unsavedTimes) || 0;
    const reason = String(unsaved.reason || "");
    const prepare = () => {
      $("closeTitle").textContent = times > 0 ? "Times are not saved" : "Talven positions are not saved";
      const what = times > 0
        ? `${times} ${times === 1 ? "time received is" : "times received are"} not saved on this computer`
        : "Where each Talven's times were read up to is not saved on this computer";
      $("closeText").replaceChildren(`${what}: `, coreSpan(reason), ".");
      $("closeAdvice").textContent = times > 0
        ? "Close now and they are lost from this computer. Free some disk space first: then closing saves them."
        : "Close now and the Talvens send their times again at the next start. Free some disk space first: then closing saves them.";
    };
    const dialog = $("closeDialog");
    if (dialog.open) {
      prepare();
      return Promise.resolve("asked");
    }
    return this.askDialog("closeDialog", prepare);
  }

  askInstallUpdate(version, appVersion) {
    return this.askDialog("updateDialog", () => {
      $("updateText").replaceChildren("Version ", coreSpan(version), " is ready (you have ", coreSpan(appVersion), ").");
    });
  }
}
