# The Excel generator: libxlsxwriter for fresh workbooks, libzip and pugixml for templates
# edited in place, the AI client for outlines and placeholder mapping.
find_package(PkgConfig REQUIRED)
pkg_check_modules(XLSXWRITER REQUIRED IMPORTED_TARGET xlsxwriter)
pkg_check_modules(EXCEL_ZIP REQUIRED IMPORTED_TARGET libzip pugixml)
list(APPEND zelvo_skill_libs PkgConfig::XLSXWRITER PkgConfig::EXCEL_ZIP zelvo_webapi zelvo_platform)
