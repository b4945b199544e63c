// A list of rows.
class RowList {
  draw() {}
}
