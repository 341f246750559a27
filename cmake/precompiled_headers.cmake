# Precompiled headers: the standard library and Qt Core headers nearly every file of a library
# includes are parsed once per library instead of once per file, which is most of a file's build
# time. Off under clang-tidy, which cannot read GCC's precompiled form.
option(FRAMECHAT_PCH "Precompile the headers shared by each library's files" ON)

set(FRAMECHAT_PCH_STD <algorithm> <chrono> <cstdint> <functional> <memory> <optional> <string>
    <string_view> <utility> <vector>)
set(FRAMECHAT_PCH_QT <QObject> <QString> <QTimer>)

# framechat_precompile(TARGET [QT]): the standard headers, and Qt Core's with QT.
function(framechat_precompile target)
  if(NOT FRAMECHAT_PCH OR FRAMECHAT_CLANG_TIDY)
    return()
  endif()
  set(headers ${FRAMECHAT_PCH_STD})
  if("QT" IN_LIST ARGN)
    list(APPEND headers ${FRAMECHAT_PCH_QT})
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()
