// A sheet that reaches into the list.
class Sheet {
  draw() {
    new RowList().draw();
  }
}
