# The journey's signing key, made once per build folder with the openssl tool (the publishing tool
# is not built yet at this point); the launcher under test trusts its public half.
# In: RV_E2E_DIR. Out: RV_E2E_KEY (the private key's file), RV_SETTINGS_KEYS (the public key).
set(RV_E2E_KEY "${RV_E2E_DIR}/signing/journey.key")
if(NOT EXISTS "${RV_E2E_KEY}")
  file(MAKE_DIRECTORY "${RV_E2E_DIR}/signing")
  execute_process(COMMAND openssl genpkey -algorithm ed25519 -out "${RV_E2E_KEY}" RESULT_VARIABLE rv_e2e_result)
  if(NOT rv_e2e_result EQUAL 0)
    message(FATAL_ERROR "Cannot make the end-to-end test's signing key")
  endif()
endif()
# The raw key is the last 32 bytes of the DER public key.
execute_process(COMMAND openssl pkey -in "${RV_E2E_KEY}" -pubout -outform DER
                COMMAND tail -c 32
                COMMAND base64
                OUTPUT_VARIABLE RV_SETTINGS_KEYS OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rv_e2e_result)
if(NOT rv_e2e_result EQUAL 0 OR NOT RV_SETTINGS_KEYS MATCHES "^[A-Za-z0-9+/]+=$")
  message(FATAL_ERROR "Cannot read the end-to-end test's public key")
endif()
