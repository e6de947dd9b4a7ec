#pragma once

// The program's own pictures, compiled into it as Qt resources.

#include <QCursor>
#include <QIcon>

namespace cw {

// The product icon, also the icon of every window.
QIcon ProductIcon();

// The cursor over labels that act as links. It is the toolkit's pointing
// hand until ReplaceHandPointCursor puts the program's own "CURSOR_1" in its
// place, for the rest of the run.
QCursor HandPointCursor();
void ReplaceHandPointCursor();

}  // namespace cw
