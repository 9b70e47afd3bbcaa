#include "records_model.h"

#include <algorithm>

#include <QApplication>
#include <QEvent>
#include <QHeaderView>
#include <QLineEdit>
#include <QPainter>
#include <QScrollBar>

#include "object_widgets.h"
#include "values_text.h"
#include "view_host.h"

namespace desktop {

namespace {
constexpr int kBatch = 32;  // rows read per attach of the second cursor
}

RecordsModel::RecordsModel(rt::UIObject& frame, std::vector<Column> columns, QObject* parent)
    : QAbstractTableModel(parent), frame_(frame), columns_(std::move(columns)) {}

int RecordsModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_; }

int RecordsModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

QVariant RecordsModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid)) return {};
  if (role != Qt::DisplayRole && role != Qt::EditRole) return {};
  // While the run time is busy the tables are its own: what was read stays.
  if (cache_.count(index.row()) == 0 && !(frozen && frozen())) fetch(index.row());
  auto it = cache_.find(index.row());
  if (it == cache_.end()) return QString();
  return it->second[static_cast<std::size_t>(index.column())];
}

QVariant RecordsModel::headerData(int section, Qt::Orientation o, int role) const {
  if (role != Qt::DisplayRole) return {};
  if (o == Qt::Horizontal) {
    if (section < 0 || section >= columnCount()) return {};
    return columns_[static_cast<std::size_t>(section)].heading;
  }
  // The record marker at the left of the current row.
  return section == current_ ? QStringLiteral("\u25B8") : QString();
}

Qt::ItemFlags RecordsModel::flags(const QModelIndex& index) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid)) return Qt::NoItemFlags;
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  if (editable_) f |= Qt::ItemIsEditable;
  return f;
}

bool RecordsModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid) || role != Qt::EditRole) return false;
  if (index.row() != current_ || !onCommit) return false;
  const bool ok = onCommit(index.column(), value.toString());
  emit dataChanged(this->index(index.row(), 0), this->index(index.row(), columnCount() - 1),
                   {Qt::DisplayRole, Qt::EditRole});
  return ok;
}

void RecordsModel::reload() {
  int rows = 0, current = -1;
  {
    QuietReads quiet;
    if (engine::tCursor* c = frame_.boundCursor(); c != nullptr && c->isAssigned()) {
      rows = c->nRecords();
      current = c->recNo() - 1;
    }
    editable_ = frame_.form().isEdit();
  }
  // A new, unstored record is current but not yet among the stored ones.
  if (current < 0) {
    QuietReads quiet;
    if (frame_.boundCursor() != nullptr && frame_.recordStatus("New")) current = rows;
  }
  if (current >= rows) rows = current + 1;
  cache_.clear();
  if (current >= 0) {
    // The current record as the run time holds it, unposted changes and all.
    QuietReads quiet;
    std::vector<QString> texts;
    for (const Column& col : columns_) texts.push_back(displayText(col.field->value()));
    cache_[current] = std::move(texts);
  }
  if (rows != rows_) {
    beginResetModel();
    rows_ = rows;
    current_ = current;
    endResetModel();
    return;
  }
  const int previous = current_;
  current_ = current;
  if (rows_ > 0)
    emit dataChanged(index(0, 0), index(rows_ - 1, columnCount() - 1),
                     {Qt::DisplayRole, Qt::EditRole});
  if (previous != current_) emit headerDataChanged(Qt::Vertical, 0, std::max(rows_ - 1, 0));
}

void RecordsModel::fetch(int firstRow) const {
  QuietReads quiet;
  engine::tCursor* bound = frame_.boundCursor();
  if (bound == nullptr || !bound->isAssigned()) return;
  engine::tCursor reader;
  if (!reader.attach(*bound) || !reader.moveToRecord(firstRow + 1)) return;
  for (int row = firstRow; row < firstRow + kBatch && row < rows_; ++row) {
    if (row == current_) {
      if (!reader.nextRecord() || reader.eot()) break;
      continue;
    }
    std::vector<QString> texts;
    for (const Column& col : columns_)
      texts.push_back(displayText(reader.field(col.field->boundField())));
    cache_[row] = std::move(texts);
    if (!reader.nextRecord() || reader.eot()) break;
  }
  reader.close();
}

// Cell editors are field edits, so that the record keys stay the form's; the
// open editor is remembered so that a command can hand its text over first.
class TableFrameView::Delegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&,
                        const QModelIndex&) const override {
    auto* e = new FieldEdit(parent);
    e->setFont(parent->font());
    e->setFrame(false);
    open = e;
    return e;
  }
  // What the user typed stays until it is stored or thrown away, also when
  // the row is read again.
  void setEditorData(QWidget* editor, const QModelIndex& index) const override {
    if (auto* e = qobject_cast<QLineEdit*>(editor); e != nullptr && e->isModified()) return;
    QStyledItemDelegate::setEditorData(editor, index);
  }
  void destroyEditor(QWidget* editor, const QModelIndex& index) const override {
    if (open == editor) open = nullptr;
    QStyledItemDelegate::destroyEditor(editor, index);
  }
  // While the run time is busy with the cell's value (its error box is up),
  // the editor losing the focus neither stores nor closes it: the box gives
  // the focus back to it.
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() == QEvent::FocusOut && busy && busy()) return false;
    return QStyledItemDelegate::eventFilter(watched, e);
  }
  // In the frame that has the focus the current field stands out of its
  // row: on the ground of a cell, framed in the row's colour.
  void paint(QPainter* p, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    auto* view = static_cast<const QAbstractItemView*>(option.widget);
    if (view == nullptr || !view->hasFocus() || index != view->currentIndex()) {
      QStyledItemDelegate::paint(p, option, index);
      return;
    }
    QStyleOptionViewItem cell(option);
    cell.state &= ~(QStyle::State_Selected | QStyle::State_HasFocus);
    p->fillRect(cell.rect, cell.palette.color(QPalette::Base));
    QStyledItemDelegate::paint(p, cell, index);
    p->save();
    p->setPen(QPen(option.palette.color(QPalette::Active, QPalette::Highlight), 2));
    p->setBrush(Qt::NoBrush);
    p->drawRect(QRectF(cell.rect).adjusted(1, 1, -1, -1));
    p->restore();
  }
  mutable QPointer<QWidget> open;
  std::function<bool()> busy;
};

TableFrameView::TableFrameView(rt::UIObject& frame, std::vector<Column> columns, int headingHeight,
                               int rowHeight, ViewHost& host, QWidget* parent)
    : QTableView(parent),
      frame_(frame),
      host_(host),
      model_(new RecordsModel(frame, columns, this)),
      delegate_(new Delegate(this)),
      rows_(std::max(1, frame.rows)) {
  setModel(model_);
  setItemDelegate(delegate_);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                  QAbstractItemView::AnyKeyPressed);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
  setShowGrid(true);
  setCornerButtonEnabled(false);
  setWordWrap(false);

  QHeaderView* top = horizontalHeader();
  top->setFixedHeight(headingHeight);
  top->setSectionResizeMode(QHeaderView::Fixed);
  top->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  top->setHighlightSections(false);
  top->setMinimumSectionSize(1);
  // Each column runs from its x to the next column's x; the first column's x
  // is the record marker's strip at the left.
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const int end = i + 1 < columns.size() ? columns[i + 1].x : columns[i].x + columns[i].width;
    top->resizeSection(static_cast<int>(i), std::max(1, end - columns[i].x));
  }
  QHeaderView* left = verticalHeader();
  left->setSectionResizeMode(QHeaderView::Fixed);
  left->setMinimumSectionSize(1);
  left->setDefaultSectionSize(std::max(1, rowHeight));
  left->setFixedWidth(columns.empty() ? 0 : std::max(0, columns[0].x - frameWidth()));
  left->setDefaultAlignment(Qt::AlignCenter);
  left->setHighlightSections(false);
  left->setSectionsClickable(false);

  syncFocusLook();
  model_->frozen = [this] { return host_.busy(); };
  delegate_->busy = [this] { return host_.busy(); };
  model_->onCommit = [this](int column, const QString& text) {
    bool stored = false;
    rt::UIObject* field = model_->columns()[static_cast<std::size_t>(column)].field;
    host_.runForUser([&] { return stored = storeTyped(*field, text); });
    if (!stored) refused_ = Refused{model_->currentRow(), column, text};
    return stored;
  };
  refresh();
}

void TableFrameView::refresh() {
  syncFocusLook();
  const bool editing = delegate_->open != nullptr;
  model_->reload();
  const int row = model_->currentRow();
  syncing_ = true;
  if (row >= 0) {
    const int column = std::max(0, currentIndex().column());
    const QModelIndex at = model_->index(row, column);
    if (currentIndex() != at) {
      selectionModel()->setCurrentIndex(
          at, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    } else if (!selectionModel()->isRowSelected(row, {})) {
      selectionModel()->select(at, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    scrollTo(at);
  } else {
    selectionModel()->clear();
    // A row that went with its record (another user deleted it) takes its
    // editor along; the focus stays in this frame, not in the next widget.
    if (editing) setFocus(Qt::OtherFocusReason);
  }
  syncing_ = false;
  viewport()->update();
}

void TableFrameView::commitPendingEdit() {
  if (QWidget* editor = delegate_->open) {
    commitData(editor);
    closeEditor(editor, QAbstractItemDelegate::NoHint);
  }
}

void TableFrameView::discardPendingEdit() {
  refused_.reset();
  if (QWidget* editor = delegate_->open)
    closeEditor(editor, QAbstractItemDelegate::RevertModelCache);
}

QWidget* TableFrameView::openEditor() const { return delegate_->open; }

void TableFrameView::closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) {
  QTableView::closeEditor(editor, hint);
  if (!refused_) return;
  const Refused r = *refused_;
  refused_.reset();
  const QModelIndex at = model_->index(r.row, r.column);
  if (!at.isValid()) return;
  edit(at);
  if (auto* e = qobject_cast<QLineEdit*>(delegate_->open.data())) {
    e->setText(r.text);
    e->setModified(true);
    e->setFocus(Qt::OtherFocusReason);
  }
}

void TableFrameView::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  QTableView::currentChanged(current, previous);
  if (syncing_ || !current.isValid()) return;
  if (current.row() != model_->currentRow() && !moveTo(current.row())) {
    refresh();
    return;
  }
  noteFocus(current.column());
}

void TableFrameView::focusInEvent(QFocusEvent* e) {
  QTableView::focusInEvent(e);
  noteFocus(std::max(0, currentIndex().column()));
  for (TableFrameView* other : window()->findChildren<TableFrameView*>()) other->syncFocusLook();
}

// The current row of the frame the user works in (the form's focus is in
// it) is drawn in the selection colour; the other frames' current rows in a
// quiet grey, so that one can tell where the keys go.  The form's focus, not
// Qt's, decides: a box over the window or a cell's editor changes nothing.
void TableFrameView::syncFocusLook() {
  rt::UIObject* focus = frame_.form().focus();
  const bool focused = focus != nullptr && focus->dataObject() == &frame_;
  if (focusLook_ == focused) return;
  focusLook_ = focused;
  QPalette p = palette();
  const QPalette standard = QApplication::palette(this);
  for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive}) {
    p.setColor(g, QPalette::Highlight,
               focused ? standard.color(QPalette::Active, QPalette::Highlight) : QColor(208, 208, 208));
    p.setColor(g, QPalette::HighlightedText,
               focused ? standard.color(QPalette::Active, QPalette::HighlightedText)
                       : standard.color(QPalette::Active, QPalette::Text));
  }
  setPalette(p);
  viewport()->update();
}

int TableFrameView::wholeRowsHeight(int height) const {
  const int rowHeight = std::max(1, verticalHeader()->defaultSectionSize());
  const int chrome = 2 * frameWidth() + horizontalHeader()->height();
  const int shown = std::clamp((height - chrome) / rowHeight, 1, rows_);
  return std::min(height, chrome + shown * rowHeight);
}

void TableFrameView::noteFocus(int column) {
  const auto& cols = model_->columns();
  rt::UIObject* target = &frame_;
  if (column >= 0 && column < static_cast<int>(cols.size()))
    target = cols[static_cast<std::size_t>(column)].field;
  frame_.form().setFocus(target);
}

// Steps the frame's record to `row` with the run time's own moves, so that a
// changed record is posted and the linked frames follow.
bool TableFrameView::moveTo(int row) {
  if (host_.busy()) return false;
  bool moved = true;
  host_.runForUser([&] {
    int at = model_->currentRow();
    while (moved && at != row) {
      moved = at < row ? frame_.nextRecord() : frame_.priorRecord();
      at += at < row ? 1 : -1;
    }
    return moved;
  });
  return moved;
}

}  // namespace desktop
