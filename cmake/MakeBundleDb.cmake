# pp_make_bundle_db(<target-name> <source dir> <output file>)
#
# Adds the target <target-name>, which builds the web application database <output file>
# (a bundle's "sync/bundleStorage/bundle.db") from the web application files in <source dir>
# with the pp-make-bundle-db tool and the schema script src/core/storage/version1.sql. The
# database is rebuilt when a file below <source dir> (as found at configure time), the tool or the
# schema changes. The bundle must also carry the schema script at its top level as
# "version1.sql"; copy ${PP_STORAGE_SCHEMA_SCRIPT} there.
#
# Example:
#   pp_make_bundle_db(demo_bundle_db ${CMAKE_SOURCE_DIR}/bundles/demo/webapp-src
#                     ${CMAKE_SOURCE_DIR}/bundles/demo/sync/bundleStorage/bundle.db)
function(pp_make_bundle_db target source_dir output)
  file(GLOB_RECURSE _pp_webapp_files CONFIGURE_DEPENDS "${source_dir}/*")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND pp-make-bundle-db "${source_dir}" "${output}" --schema "${PP_STORAGE_SCHEMA_SCRIPT}"
    DEPENDS pp-make-bundle-db "${PP_STORAGE_SCHEMA_SCRIPT}" ${_pp_webapp_files}
    COMMENT "Building the web application database ${output}"
    VERBATIM)
  add_custom_target(${target} DEPENDS "${output}")
endfunction()
