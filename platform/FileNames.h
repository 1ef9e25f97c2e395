#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// File names are bytes to the system, and need not be UTF-8. They travel
// through the program as QString with each byte that is not part of valid
// UTF-8 held as a lone surrogate U+DC80..U+DCFF (valid UTF-8 never decodes to
// one), so a name comes back to the system byte for byte, in any locale.
namespace platform {

QString nameFromNative(QByteArrayView bytes);
QByteArray nativeName(const QString& name);
// Text for a person: every such held byte as \xNN, the rest unchanged.
QString shownText(const QString& text);

}  // namespace platform
