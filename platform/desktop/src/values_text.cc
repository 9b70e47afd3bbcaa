#include "values_text.h"

#include <QDateTime>
#include <QLocale>
#include <cmath>
#include <limits>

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

namespace {

bool parseInteger(const QString& s, std::int64_t lo, std::int64_t hi, engine::Value& out,
                  std::string& problem) {
  bool ok = false;
  qlonglong n = QLocale::system().toLongLong(s, &ok);
  if (!ok) n = QLocale::c().toLongLong(s, &ok);
  if (!ok) {
    problem = "is not a whole number";
    return false;
  }
  if (n < lo || n > hi) {
    problem = "is outside " + std::to_string(lo) + " to " + std::to_string(hi);
    return false;
  }
  out = engine::Value(static_cast<std::int64_t>(n));
  return true;
}

}  // namespace

bool parseTyped(const QString& typed, const engine::FieldInfo* info, engine::Value& out,
                std::string& problem) {
  const QString s = typed.trimmed();
  if (s.isEmpty()) {
    out = engine::Value();
    return true;
  }
  if (info == nullptr) {
    out = engine::Value(typed.toStdString());
    return true;
  }
  switch (info->type) {
    case engine::FieldType::Alpha:
      out = engine::Value(typed.toStdString());
      return true;
    case engine::FieldType::ShortInt:
      return parseInteger(s, std::numeric_limits<engine::smallInt>::min(),
                          std::numeric_limits<engine::smallInt>::max(), out, problem);
    case engine::FieldType::LongInt:
      return parseInteger(s, std::numeric_limits<engine::longInt>::min(),
                          std::numeric_limits<engine::longInt>::max(), out, problem);
    case engine::FieldType::Number: {
      bool ok = false;
      double d = QLocale::system().toDouble(s, &ok);
      if (!ok) d = QLocale::c().toDouble(s, &ok);
      if (!ok || !std::isfinite(d)) {
        problem = "is not a number";
        return false;
      }
      out = engine::Value(d);
      return true;
    }
    case engine::FieldType::Timestamp: {
      QDateTime dt = QLocale::system().toDateTime(s, QLocale::ShortFormat);
      if (dt.isValid()) {
        const QDate d = dt.date();
        const QTime t = dt.time();
        out = engine::Value(
            engine::Timestamp{d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second()});
        return true;
      }
      if (auto t = engine::Timestamp::parse(s.toStdString())) {
        out = engine::Value(*t);
        return true;
      }
      problem = "is not a date and time (YYYY-MM-DD HH:MM:SS)";
      return false;
    }
    case engine::FieldType::Logical: {
      const QString l = s.toLower();
      if (l == "true" || l == "yes") {
        out = engine::Value(true);
        return true;
      }
      if (l == "false" || l == "no") {
        out = engine::Value(false);
        return true;
      }
      problem = "is not True or False";
      return false;
    }
  }
  return false;
}

namespace {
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
    QuietReads quiet;
    info = fieldInfo(field, all);
  }
  engine::Value v;
  std::string problem;
  if (!parseTyped(text, info, v, problem)) {
    engine::pushError(engine::peFieldValue,
                      field.name() + ": \"" + text.toStdString() + "\" " + problem);
    return false;
  }
  const std::size_t before = engine::errorStack().size();
  field.setValue(v);
  return engine::errorStack().size() == before;
}

QString labelText(const std::string& s) {
  QString q = QString::fromStdString(s);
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
