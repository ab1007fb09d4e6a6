# Writes the built-in metadata trust anchor as a C++ source:
#   cmake -DINPUT=<pem> -DOUTPUT=<cpp> -P qrvMetadataAnchor.cmake
file(READ "${INPUT}" _pem)
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} at build time; do not edit.\n"
  "#include \"qrvWebAuthn_MDS_Anchor.h\"\n"
  "namespace qrv {\n"
  "const char* const kMetadataDefaultAnchorPEM = R\"qrvpem(${_pem})qrvpem\";\n"
  "}  // namespace qrv\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
