/*
 * Turns field values into system locale text for showing, and typed text back into engine values.
 * storeTyped finds the field's type through the bound cursor, passes the text through
 * canonicalText and sets the result on the field object. QuietReads brackets such reads and puts
 * back the error stack's depth and the warning trap when its scope ends.
 */
#include "values_text.h"

#include <QDateTime>
#include <QLocale>
#include <cmath>

#include "engine/errors.h"

namespace desktop {

QString displayText(const engine::Value& v) {
  const QLocale locale = QLocale::system();
  switch (v.kind()) {
    case engine::Value::Kind::Number:
      return locale.toString(v.asNumber(), 'g', 15);
    case engine::Value::Kind::Timestamp: {
      const engine::Timestamp t = *v.asTimestamp();
      const QDateTime dt(QDate(t.year, t.month, t.day), QTime(t.hour, t.minute, t.second));
      return locale.toString(dt, QLocale::ShortFormat);
    }
    default:
      return QString::fromStdString(v.asString());
  }
}

std::string canonicalText(const QString& typed, engine::FieldType type) {
  const QLocale locale = QLocale::system();
  const QString s = typed.trimmed();
  bool ok = false;
  switch (type) {
    case engine::FieldType::ShortInt:
    case engine::FieldType::LongInt: {
      const qlonglong n = locale.toLongLong(s, &ok);
      if (ok) return std::to_string(n);
      break;
    }
    case engine::FieldType::Number: {
      const double d = locale.toDouble(s, &ok);
      // Seventeen significant digits bring a double back exactly: a typed 0.1 goes on as
      // 0.10000000000000001, with a dot whatever the locale.
      if (ok && std::isfinite(d)) return QString::number(d, 'g', 17).toStdString();
      break;
    }
    case engine::FieldType::Timestamp: {
      const QDateTime dt = locale.toDateTime(s, QLocale::ShortFormat);
      if (dt.isValid())
        return dt.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
      break;
    }
    default:
      break;
  }
  // Text that did not parse, such as an integer too large for 64 bits, goes on untrimmed.
  return typed.toStdString();
}

namespace {
// The result points into `all`, so the caller must keep that vector alive and unchanged while
// using it; null means no assigned cursor or no matching name.
const engine::FieldInfo* fieldInfo(rt::UIObject& field, std::vector<engine::FieldInfo>& all) {
  rt::UIObject* data = field.dataObject();
  engine::tCursor* c = data != nullptr ? data->boundCursor() : nullptr;
  if (c == nullptr || !c->isAssigned()) return nullptr;
  all = c->fields();
  const QString want = QString::fromStdString(field.boundField());
  for (const engine::FieldInfo& f : all)
    if (want.compare(QString::fromStdString(f.name), Qt::CaseInsensitive) == 0) return &f;
  return nullptr;
}
}  // namespace

bool storeTyped(rt::UIObject& field, const QString& text) {
  std::vector<engine::FieldInfo> all;
  const engine::FieldInfo* info = nullptr;
  {
    // Must end before setValue, or its destructor would pop the errors that tell of a refusal.
    QuietReads quiet;
    info = fieldInfo(field, all);
  }
  const engine::Value v(info != nullptr ? canonicalText(text, info->type) : text.toStdString());
  const std::size_t before = engine::errorStack().size();
  field.setValue(v);
  return engine::errorStack().size() == before;
}

QString labelText(const std::string& s) {
  QString q = QString::fromStdString(s);
  // Pairs go first, or each \r\n would become two line breaks.
  q.replace("\r\n", "\n");
  q.replace('\r', '\n');
  return q;
}

QuietReads::QuietReads()
    : trapping_(engine::errorTrapOnWarnings(false)), depth_(engine::errorStack().size()) {}

QuietReads::~QuietReads() {
  while (engine::errorStack().size() > depth_) engine::errorPop();
  engine::errorTrapOnWarnings(trapping_);
}

}  // namespace desktop
