# Compiles every file under a folder into a library as byte arrays, with a
# table that finds a file by its path relative to that folder. Nothing is read
# from disk at run time.
set(VORN_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake)

function(vorn_embed_folder target dir)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/*)
  list(FILTER files EXCLUDE REGEX "(^|/)CMakeLists\\.txt$|(^|/)README")
  list(SORT files)
  set(gen_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded)
  set(outputs "")
  set(decls "")
  set(rows "")
  set(i 0)
  foreach(f IN LISTS files)
    set(out ${gen_dir}/blob_${i}.cpp)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DIN=${dir}/${f} -DOUT=${out} -DSYM=vorn_blob_${i} -P ${VORN_EMBED_SCRIPT}
      DEPENDS ${dir}/${f} ${VORN_EMBED_SCRIPT}
      COMMENT "Embedding ${f}"
      VERBATIM)
    list(APPEND outputs ${out})
    string(APPEND decls "extern const unsigned char vorn_blob_${i}[];\nextern const std::size_t vorn_blob_${i}_size;\n")
    string(APPEND rows "    {\"${f}\", vorn_blob_${i}, &vorn_blob_${i}_size},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  set(table ${gen_dir}/table.cpp)
  file(CONFIGURE OUTPUT ${table} CONTENT
"#include <cstddef>
#include <string_view>
#include \"data/embedded.h\"
${decls}
namespace {
struct Row { const char* path; const unsigned char* data; const std::size_t* size; };
const Row rows[] = {
${rows}    {nullptr, nullptr, nullptr},
};
}
namespace vorn {
std::optional<std::string_view> embedded_file(std::string_view path) {
  for (const Row* r = rows; r->path != nullptr; ++r)
    if (path == r->path) return std::string_view(reinterpret_cast<const char*>(r->data), *r->size);
  return std::nullopt;
}
}
")
  target_sources(${target} PRIVATE ${outputs} ${table})
endfunction()
