#include "window/WindowResources.h"

#include <QApplication>
#include <QPixmap>

// The resources live in a static library, whose registration the linker
// would drop unless something refers to it; this call does.
static void InitWindowResources() {
  Q_INIT_RESOURCE(window);
}

namespace cw {

namespace {

constexpr int CursorSize = 32;
// The fingertip of the drawing.
constexpr int CursorHotX = 11;
constexpr int CursorHotY = 1;

// Lives as a child of the application, so that the cursor goes before the
// application does (a cursor released after it would outlive its display).
class HandPointCursorHolder : public QObject {
 public:
  HandPointCursorHolder(QCursor cursor, QObject* parent) : QObject(parent), cursor_(cursor) {
    setObjectName(ObjectName);
  }
  static constexpr const char* ObjectName = "cwHandPointCursor";
  const QCursor& Cursor() const noexcept { return cursor_; }

 private:
  QCursor cursor_;
};

HandPointCursorHolder* FindHolder() {
  return qApp->findChild<HandPointCursorHolder*>(HandPointCursorHolder::ObjectName,
                                                 Qt::FindDirectChildrenOnly);
}

}  // namespace

QIcon ProductIcon() {
  InitWindowResources();
  return QIcon(QStringLiteral(":/corvane/corvane-web-server.svg"));
}

QCursor HandPointCursor() {
  if (const HandPointCursorHolder* holder = FindHolder()) return holder->Cursor();
  return QCursor(Qt::PointingHandCursor);
}

void ReplaceHandPointCursor() {
  if (FindHolder()) return;
  InitWindowResources();
  const QPixmap picture =
      QIcon(QStringLiteral(":/corvane/CURSOR_1.svg")).pixmap(QSize(CursorSize, CursorSize));
  if (picture.isNull()) return;
  new HandPointCursorHolder(QCursor(picture, CursorHotX, CursorHotY), qApp);
}

}  // namespace cw
