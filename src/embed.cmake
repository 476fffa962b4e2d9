# Writes the stylesheet and the page script into a C++ file as raw string constants.
file(READ ${STYLE} style)
file(READ ${SCRIPT} script)
set(delim "velmora_asset")
file(WRITE ${OUT} "// Generated from assets/ at build time.\n#include <string_view>\nnamespace velmora::assets {\n")
file(APPEND ${OUT} "extern const std::string_view kStyle;\nextern const std::string_view kScript;\n")
file(APPEND ${OUT} "const std::string_view kStyle = R\"${delim}(${style})${delim}\";\n")
file(APPEND ${OUT} "const std::string_view kScript = R\"${delim}(${script})${delim}\";\n}\n")
