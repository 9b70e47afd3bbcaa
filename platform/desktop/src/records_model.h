// A table frame on the desktop: a thin model over the frame's records and the
// grid that shows them.
//
// The model reads the bound object's cursor: the current record live (so that
// unposted changes show), the other rows through a second cursor attached for
// one batch of rows and closed at once, so that drawing never holds a table
// open (nor stretches a table lock) between two redraws.
#pragma once

#include <QAbstractTableModel>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTableView>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "engine/cursor.h"
#include "rt/form.h"

namespace desktop {

class ViewHost;

struct Column {
  rt::UIObject* field = nullptr;  // the column's field object
  int x = 0, width = 0;           // pixels, from the frame's left edge
  QString heading;
};

class RecordsModel : public QAbstractTableModel {
 public:
  RecordsModel(rt::UIObject& frame, std::vector<Column> columns, QObject* parent);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation o, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;

  // Reads the record count and the current record again.
  void reload();
  int currentRow() const { return current_; }  // -1 without a current record
  const std::vector<Column>& columns() const { return columns_; }
  rt::UIObject& frame() const { return frame_; }
  // What the user typed for a cell of the current row; set by the view.
  std::function<bool(int column, const QString& text)> onCommit;
  // True while rows must not be read (the run time is in the middle of an
  // operation); the rows already read are shown.
  std::function<bool()> frozen;

 private:
  void fetch(int firstRow) const;

  rt::UIObject& frame_;
  std::vector<Column> columns_;
  int rows_ = 0;
  int current_ = -1;
  bool editable_ = false;
  mutable std::map<int, std::vector<QString>> cache_;  // row -> column texts
};

class TableFrameView : public QTableView {
 public:
  TableFrameView(rt::UIObject& frame, std::vector<Column> columns, int headingHeight, int rowHeight,
                 ViewHost& host, QWidget* parent);
  void refresh();
  // Hands an open cell editor's text to the run time (before any command).
  void commitPendingEdit();
  void discardPendingEdit();
  RecordsModel* records() const { return model_; }
  // The cell editor that is open, or null.
  QWidget* openEditor() const;
  // The height, at most `height`, that shows whole record rows only: a part
  // of a further row is never drawn.
  int wholeRowsHeight(int height) const;
  // Draws the current row as the focused frame's or as another's, after
  // the form's focus.
  void syncFocusLook();

 protected:
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
  // A refused value goes back into a cell editor on the same cell, to be put right.
  void closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) override;
  void focusInEvent(QFocusEvent* e) override;

 private:
  class Delegate;
  bool moveTo(int row);
  void noteFocus(int column);

  rt::UIObject& frame_;
  ViewHost& host_;
  RecordsModel* model_;
  Delegate* delegate_;
  int rows_;  // record rows the frame shows at most
  bool syncing_ = false;
  struct Refused {
    int row, column;
    QString text;
  };
  std::optional<Refused> refused_;  // what the run time refused from the editor now closing
  std::optional<bool> focusLook_;  // as drawn; none before the first drawing
};

}  // namespace desktop
