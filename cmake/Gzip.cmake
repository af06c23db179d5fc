# SPDX-License-Identifier: MIT
# Compresses FILE into FILE.gz as distributions ship such files: best
# compression, and no name or time in the header, so that the bytes depend
# on the text alone.  Through standard input and output, as every gzip can
# (not all of them can keep their input otherwise).
#
#   cmake -D GZIP=... -D FILE=... -P Gzip.cmake
execute_process(COMMAND ${GZIP} -9nc INPUT_FILE ${FILE} OUTPUT_FILE ${FILE}.gz
    COMMAND_ERROR_IS_FATAL ANY)
