// The window's texts are std::string in the core and QString on the widgets.
#pragma once

#include <QString>
#include <string>

namespace tracelens {

inline QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace tracelens
