# The build folders of the README's two commands, sourced by the scripts.
# They lie apart so that each command stays warm after the other:
# scripts/run.sh (and a plain scripts/build.sh) build into build/, one object
# per file with debug information; scripts/test.sh into build-test/, a unity
# build without debug information. KORVO_BUILD_DIR names another for either.
korvo_run_build_dir() { echo "${KORVO_BUILD_DIR:-$1/build}"; }
korvo_test_build_dir() { echo "${KORVO_BUILD_DIR:-$1/build-test}"; }
