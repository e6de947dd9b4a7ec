#pragma once

// Full-path expansion as the handlers need it: purely lexical, so the text
// that is checked against the web root is the text that is opened.

#include <string>
#include <string_view>

namespace cw {

// The file name a request path stands for: each "%" with two hexadecimal
// digits becomes the byte they give, as browsers escape blanks, "%" and
// every non-ASCII byte of a name. Anything else stays as written: "+" is a
// plus in a path, and a "%" without two digits after it is a plain "%".
// The result may hold "/", ".." or NUL bytes; expand and check it as any
// other path.
std::string DecodePathEscapes(std::string_view path);

// Makes the path absolute (a relative path is taken from the current
// folder), folds repeated "/", resolves "." and ".." segments (".." at the
// root stays at the root) and keeps one trailing "/" when the path ended in
// one. Symbolic links are not followed and the file system is not asked
// whether anything exists.
std::string ExpandFullPath(std::string_view path);

// The same expansion with the result ending in exactly one "/".
std::string ExpandFolderPath(std::string_view path);

// True when the expanded target lies below the expanded folder (which must
// end with "/"). Compared byte for byte: on a case-sensitive file system a
// case-blind match would let a sibling such as "web" pass for "Web".
bool IsInsideFolder(std::string_view target, std::string_view folderWithSeparator);

}  // namespace cw
