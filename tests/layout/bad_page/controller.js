// The controller.
class Page {
  constructor() {
    this.rows = new RowList();
    this.sheet = new Sheet();
  }
}
