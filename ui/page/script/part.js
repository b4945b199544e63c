// What a part of the page is given: `page`, the controller's services, and
// nothing else of the controller or of another part. Through it a part
//   - calls the core: page.invoke(name, args) as it is, page.call(name, args)
//     logging a failure and refreshing after it, page.log(message, level);
//   - reads the snapshot last drawn (page.snap, page.config, page.isRunning,
//     page.paused) and app_info (page.info, page.appVersion), never writes them;
//   - asks for a snapshot (page.refresh(), page.scheduleRefresh());
//   - opens and closes the sheets (page.openSheetName, page.openDeviceNum,
//     page.openSheet(name), page.toggleSheet(name), page.closeSheets(),
//     page.openDevice(n)) and moves the focus (page.focusFirstIn(container));
//   - shows a toast (page.toast(message, ms)) and asks the operator in a
//     dialog (page.askClubTimes, page.askModemNetwork, page.askSync,
//     page.askInstallUpdate, page.askCloseAnyway);
//   - learns what another part decided only as the controller hands it on
//     (page.clubEditing), and has the controls that depend on several parts
//     drawn again (page.updateControls()).
// The controller draws the parts in its order and tells them of the sheets.
class Part {
  constructor(page) {
    this.page = page;
  }

  get snap() {
    return this.page.snap;
  }

  get config() {
    return this.page.config;
  }

  get isRunning() {
    return this.page.isRunning;
  }

  get paused() {
    return this.page.paused;
  }
}
