# (Folded after tests/serving, which builds fake_server.)
# TLS and caller tokens end to end: real clients (curl, buf curl, grpcurl,
# openssl s_client, Python grpcio, the Connect clients for Node) against the
# fake service over TLS with throwaway certificates (scripts/lib/tls_certs.sh).
if(TARGET fake_server AND TARGET tarnway-kryx)
  set(_tls ${CMAKE_CURRENT_LIST_DIR})
  set(_with_tls ${_tls}/with_tls_server.sh $<TARGET_FILE:fake_server> $<TARGET_FILE:tarnway-kryx>)
  set(_python ${CMAKE_SOURCE_DIR}/.local/venv/bin/python)
  add_test(NAME tls_clients COMMAND ${_with_tls} --set TLS_HANDSHAKE_TIMEOUT_MS=1500 ${_tls}/clients.sh)
  add_test(NAME tls_grpcio COMMAND ${_with_tls} ${_python} ${_tls}/grpcio_test.py)
  add_test(NAME tls_connect_node COMMAND ${_with_tls} node --test ${_tls}/connect_node.test.mjs)
  add_test(NAME tls_mtls COMMAND ${_with_tls} --mtls ${_tls}/mtls.sh)
  add_test(NAME tls_mtls_grpcio COMMAND ${_with_tls} --mtls env MTLS=1 ${_python} ${_tls}/grpcio_test.py)
  add_test(NAME tls_mtls_connect_node COMMAND ${_with_tls} --mtls env MTLS=1 node --test ${_tls}/connect_node.test.mjs)
  add_test(NAME tls_mtls_resume COMMAND ${_with_tls} --mtls ${_tls}/mtls_resume.sh)
  add_test(NAME tls_tokens COMMAND ${_with_tls} --tokens ${_tls}/tokens.sh)
  add_test(NAME tls_metrics_open COMMAND ${_with_tls} --tokens --set METRICS_OPEN=true ${_tls}/metrics_open.sh)
  add_test(NAME tls_cert_swap COMMAND ${_with_tls} ${_tls}/certswap.sh)
  add_test(NAME tls_startup_refusals COMMAND ${_tls}/startup.sh $<TARGET_FILE:fake_server> $<TARGET_FILE:tarnway-kryx>)
  set_tests_properties(tls_clients tls_grpcio tls_connect_node tls_mtls tls_mtls_grpcio tls_mtls_connect_node tls_mtls_resume
    tls_tokens tls_metrics_open tls_cert_swap tls_startup_refusals
    PROPERTIES LABELS e2e TIMEOUT 300 ENVIRONMENT "PROTO_DIR=${CMAKE_SOURCE_DIR}/proto")
endif()
