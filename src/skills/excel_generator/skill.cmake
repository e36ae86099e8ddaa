# The Excel generator: libxlsxwriter for fresh workbooks, the OOXML package layer and
# pugixml for templates edited in place, the document core for the request handling.
find_package(PkgConfig REQUIRED)
pkg_check_modules(XLSXWRITER REQUIRED IMPORTED_TARGET xlsxwriter)
list(APPEND zelvo_skill_libs PkgConfig::XLSXWRITER zelvo_document_core zelvo_ooxml zelvo_webapi zelvo_platform)
