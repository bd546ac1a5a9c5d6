# The updater's public key of this build.
#
# A release sets KORVO_UPDATER_PUBKEY. Otherwise every build tree makes its own
# passwordless minisign key pair once, at configure time, under
# ${CMAKE_BINARY_DIR}/updater-key/: its public half is built into the client
# and the devservice signs its update package with the secret half. No key is
# ever committed; the secret key stays in the build tree.
set(KORVO_DEVSERVICE_UPDATER_KEY "")
set(KORVO_UPDATER_PUBKEY_BUILT "${KORVO_UPDATER_PUBKEY}")
if(KORVO_UPDATER_PUBKEY STREQUAL "")
  find_program(MINISIGN_PROGRAM minisign)
  find_program(BASE64_PROGRAM base64)
  set(key_dir "${CMAKE_BINARY_DIR}/updater-key")
  if(MINISIGN_PROGRAM AND BASE64_PROGRAM)
    if(NOT EXISTS "${key_dir}/devservice.key" OR NOT EXISTS "${key_dir}/devservice.pub")
      file(MAKE_DIRECTORY "${key_dir}")
      execute_process(
        COMMAND "${MINISIGN_PROGRAM}" -G -W -f -p "${key_dir}/devservice.pub" -s "${key_dir}/devservice.key"
        RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
      if(NOT rc EQUAL 0)
        message(WARNING "minisign could not make the build tree's updater key; the updater stays off")
      endif()
    endif()
    if(EXISTS "${key_dir}/devservice.pub")
      execute_process(COMMAND "${BASE64_PROGRAM}" -w0 "${key_dir}/devservice.pub"
        OUTPUT_VARIABLE KORVO_UPDATER_PUBKEY_BUILT OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        set(KORVO_UPDATER_PUBKEY_BUILT "")
      endif()
      set(KORVO_DEVSERVICE_UPDATER_KEY "${key_dir}/devservice.key")
    endif()
  else()
    message(STATUS "minisign not found: no updater key for this build tree; the updater stays off")
  endif()
endif()
