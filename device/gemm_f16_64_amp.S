// Blocked FP16 matrix-multiply kernels on the matrix units, specialised at
// build time. Required defines: GEMM_INNER_BLOCK_DIMENSION, GEMM_OUTPUT_COLUMNS,
// GEMM_SMALL_ROWS, GEMM_INIT_SMALL_SYMBOL and GEMM_ACCUMULATE_SMALL_SYMBOL;
// with GEMM_SINGLE_ROWS one row count only, otherwise also GEMM_LARGE_ROWS,
// GEMM_INIT_LARGE_SYMBOL and GEMM_ACCUMULATE_LARGE_SYMBOL. GEMM_INTERLEAVED_WEIGHTS
// selects 8-bit interleaved weights, GEMM_NATIVE_FP8 8-bit inputs and weights.
//
// The body words after each entry's name: rows, inner block dimension, output
// columns, element format (0 FP16, 1 FP16 with 8-bit weights, 2 native 8-bit)
// and accumulate flag (0 init, 1 accumulate). Output blocks are stored through
// copy_u64 of the worker support object.

#ifndef GEMM_INNER_BLOCK_DIMENSION
#error GEMM_INNER_BLOCK_DIMENSION must be defined
#endif
#ifndef GEMM_OUTPUT_COLUMNS
#error GEMM_OUTPUT_COLUMNS must be defined
#endif
#ifndef GEMM_SMALL_ROWS
#error GEMM_SMALL_ROWS must be defined
#endif
#ifndef GEMM_INIT_SMALL_SYMBOL
#error GEMM_INIT_SMALL_SYMBOL must be defined
#endif
#ifndef GEMM_ACCUMULATE_SMALL_SYMBOL
#error GEMM_ACCUMULATE_SMALL_SYMBOL must be defined
#endif
#ifndef GEMM_SINGLE_ROWS
#ifndef GEMM_LARGE_ROWS
#error GEMM_LARGE_ROWS must be defined unless GEMM_SINGLE_ROWS is
#endif
#ifndef GEMM_INIT_LARGE_SYMBOL
#error GEMM_INIT_LARGE_SYMBOL must be defined unless GEMM_SINGLE_ROWS is
#endif
#ifndef GEMM_ACCUMULATE_LARGE_SYMBOL
#error GEMM_ACCUMULATE_LARGE_SYMBOL must be defined unless GEMM_SINGLE_ROWS is
#endif
#endif

#ifdef GEMM_NATIVE_FP8
#ifdef GEMM_INTERLEAVED_WEIGHTS
#error GEMM_NATIVE_FP8 and GEMM_INTERLEAVED_WEIGHTS exclude each other
#endif
    .set gemm_element_format, 2
#else
#ifdef GEMM_INTERLEAVED_WEIGHTS
    .set gemm_element_format, 1
#else
    .set gemm_element_format, 0
#endif
#endif

    .section .text.GEMM_INIT_SMALL_SYMBOL,"ax",4
    .global GEMM_INIT_SMALL_SYMBOL
    .type GEMM_INIT_SMALL_SYMBOL, @function
GEMM_INIT_SMALL_SYMBOL:
    .native GEMM_INIT_SMALL_SYMBOL
    .word GEMM_SMALL_ROWS, GEMM_INNER_BLOCK_DIMENSION, GEMM_OUTPUT_COLUMNS, gemm_element_format, 0
    call m10, vrk_stack_copy_u64
    br m10

    .section .text.GEMM_ACCUMULATE_SMALL_SYMBOL,"ax",4
    .global GEMM_ACCUMULATE_SMALL_SYMBOL
    .type GEMM_ACCUMULATE_SMALL_SYMBOL, @function
GEMM_ACCUMULATE_SMALL_SYMBOL:
    .native GEMM_ACCUMULATE_SMALL_SYMBOL
    .word GEMM_SMALL_ROWS, GEMM_INNER_BLOCK_DIMENSION, GEMM_OUTPUT_COLUMNS, gemm_element_format, 1
    call m10, vrk_stack_copy_u64
    br m10
#ifndef GEMM_SINGLE_ROWS
    .section .text.GEMM_INIT_LARGE_SYMBOL,"ax",4
    .global GEMM_INIT_LARGE_SYMBOL
    .type GEMM_INIT_LARGE_SYMBOL, @function
GEMM_INIT_LARGE_SYMBOL:
    .native GEMM_INIT_LARGE_SYMBOL
    .word GEMM_LARGE_ROWS, GEMM_INNER_BLOCK_DIMENSION, GEMM_OUTPUT_COLUMNS, gemm_element_format, 0
    call m10, vrk_stack_copy_u64
    br m10

    .section .text.GEMM_ACCUMULATE_LARGE_SYMBOL,"ax",4
    .global GEMM_ACCUMULATE_LARGE_SYMBOL
    .type GEMM_ACCUMULATE_LARGE_SYMBOL, @function
GEMM_ACCUMULATE_LARGE_SYMBOL:
    .native GEMM_ACCUMULATE_LARGE_SYMBOL
    .word GEMM_LARGE_ROWS, GEMM_INNER_BLOCK_DIMENSION, GEMM_OUTPUT_COLUMNS, gemm_element_format, 1
    call m10, vrk_stack_copy_u64
    br m10
#endif
