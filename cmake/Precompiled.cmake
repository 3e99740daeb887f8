# Headers that nearly every translation unit of a target parses, compiled once per target: the most
# used headers of the standard library and nlohmann::json (parsing them again in each source was a
# third of the build's time). Only targets whose sources include them anyway take them, and never the
# header checks, which must see each header compile on its own. NORVIA_PRECOMPILE=OFF builds without
# them (each source must then still name what it includes: the header checks keep that true of the
# public headers, and a build without them shows it for the rest).
option(NORVIA_PRECOMPILE "Precompile the standard and JSON headers of each target" ON)

set(NORVIA_PRECOMPILED_HEADERS
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <functional> <map> <memory> <mutex>
    <optional> <set> <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>
    <nlohmann/json.hpp>)

# norvia_precompile(target [header...]): the common headers, and the extra ones named.
# GCC 12 loses its exemption of the system headers for the warnings of its optimiser once they come
# from a precompiled header, and then reports its own std::string as out of bounds: those warnings
# are off for such targets (AddressSanitizer checks bounds when the tests run).
function(norvia_precompile target)
  if(NORVIA_PRECOMPILE)
    target_precompile_headers(${target} PRIVATE ${NORVIA_PRECOMPILED_HEADERS} ${ARGN})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-restrict)
    endif()
  endif()
endfunction()
