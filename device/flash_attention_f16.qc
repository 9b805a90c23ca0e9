// Flash-attention codelets: block softmax and FP32 block merge, one codelet per
// query-row and key-row role. The build renames every codelet class and its
// run entry to a variant-specific name, so several variants can share a
// program. Each codelet's descriptor records its run entry; the body words
// after each run entry's name carry the seven attention dimensions in the
// order of the required defines below.
//
// The run entry also carries the name by which the variant's wrapper entry
// reaches it: the wrapper's renamed entry symbol followed by "_codelet", that
// is vrk_stack_<vertex>_q<small>_<large>_k<small>_<large>_codelet. Its word
// in the wrapper keeps the codelet in every image that keeps the wrapper.

#ifndef ATTENTION_HEAD_DIMENSION
#error ATTENTION_HEAD_DIMENSION must be defined
#endif
#ifndef ATTENTION_PADDED_HEAD_DIMENSION
#error ATTENTION_PADDED_HEAD_DIMENSION must be defined
#endif
#ifndef ATTENTION_KEY_BLOCK_COLUMNS
#error ATTENTION_KEY_BLOCK_COLUMNS must be defined
#endif
#ifndef ATTENTION_SMALL_QUERY_ROWS
#error ATTENTION_SMALL_QUERY_ROWS must be defined
#endif
#ifndef ATTENTION_LARGE_QUERY_ROWS
#error ATTENTION_LARGE_QUERY_ROWS must be defined
#endif
#ifndef ATTENTION_SMALL_KEY_ROWS
#error ATTENTION_SMALL_KEY_ROWS must be defined
#endif
#ifndef ATTENTION_LARGE_KEY_ROWS
#error ATTENTION_LARGE_KEY_ROWS must be defined
#endif

#define VARIANT_SYMBOL(vertex, sq, lq, sk, lk) vrk_stack_ ## vertex ## _q ## sq ## _ ## lq ## _k ## sk ## _ ## lk ## _codelet
#define CODELET_SYMBOL(vertex) VARIANT_SYMBOL(vertex, ATTENTION_SMALL_QUERY_ROWS, ATTENTION_LARGE_QUERY_ROWS, ATTENTION_SMALL_KEY_ROWS, ATTENTION_LARGE_KEY_ROWS)

// Codelet AttentionSoftmaxSmallQuerySmallKeyF16.
    .section .rodata.AttentionSoftmaxSmallQuerySmallKeyF16,"a",4
    .global AttentionSoftmaxSmallQuerySmallKeyF16
    .type AttentionSoftmaxSmallQuerySmallKeyF16, @object
AttentionSoftmaxSmallQuerySmallKeyF16:
    .word __runCodelet_AttentionSoftmaxSmallQuerySmallKeyF16
    .section .text.__runCodelet_AttentionSoftmaxSmallQuerySmallKeyF16,"ax",4
    .global __runCodelet_AttentionSoftmaxSmallQuerySmallKeyF16
    .type __runCodelet_AttentionSoftmaxSmallQuerySmallKeyF16, @function
    .global CODELET_SYMBOL(attention_softmax_small_query_small_key_f16)
    .type CODELET_SYMBOL(attention_softmax_small_query_small_key_f16), @function
__runCodelet_AttentionSoftmaxSmallQuerySmallKeyF16:
CODELET_SYMBOL(attention_softmax_small_query_small_key_f16):
    .native __runCodelet_AttentionSoftmaxSmallQuerySmallKeyF16
    .word ATTENTION_HEAD_DIMENSION
    .word ATTENTION_PADDED_HEAD_DIMENSION
    .word ATTENTION_KEY_BLOCK_COLUMNS
    .word ATTENTION_SMALL_QUERY_ROWS
    .word ATTENTION_LARGE_QUERY_ROWS
    .word ATTENTION_SMALL_KEY_ROWS
    .word ATTENTION_LARGE_KEY_ROWS
    br m10

// Codelet AttentionSoftmaxSmallQueryLargeKeyF16.
    .section .rodata.AttentionSoftmaxSmallQueryLargeKeyF16,"a",4
    .global AttentionSoftmaxSmallQueryLargeKeyF16
    .type AttentionSoftmaxSmallQueryLargeKeyF16, @object
AttentionSoftmaxSmallQueryLargeKeyF16:
    .word __runCodelet_AttentionSoftmaxSmallQueryLargeKeyF16
    .section .text.__runCodelet_AttentionSoftmaxSmallQueryLargeKeyF16,"ax",4
    .global __runCodelet_AttentionSoftmaxSmallQueryLargeKeyF16
    .type __runCodelet_AttentionSoftmaxSmallQueryLargeKeyF16, @function
    .global CODELET_SYMBOL(attention_softmax_small_query_large_key_f16)
    .type CODELET_SYMBOL(attention_softmax_small_query_large_key_f16), @function
__runCodelet_AttentionSoftmaxSmallQueryLargeKeyF16:
CODELET_SYMBOL(attention_softmax_small_query_large_key_f16):
    .native __runCodelet_AttentionSoftmaxSmallQueryLargeKeyF16
    .word ATTENTION_HEAD_DIMENSION
    .word ATTENTION_PADDED_HEAD_DIMENSION
    .word ATTENTION_KEY_BLOCK_COLUMNS
    .word ATTENTION_SMALL_QUERY_ROWS
    .word ATTENTION_LARGE_QUERY_ROWS
    .word ATTENTION_SMALL_KEY_ROWS
    .word ATTENTION_LARGE_KEY_ROWS
    br m10

// Codelet AttentionSoftmaxLargeQuerySmallKeyF16.
    .section .rodata.AttentionSoftmaxLargeQuerySmallKeyF16,"a",4
    .global AttentionSoftmaxLargeQuerySmallKeyF16
    .type AttentionSoftmaxLargeQuerySmallKeyF16, @object
AttentionSoftmaxLargeQuerySmallKeyF16:
    .word __runCodelet_AttentionSoftmaxLargeQuerySmallKeyF16
    .section .text.__runCodelet_AttentionSoftmaxLargeQuerySmallKeyF16,"ax",4
    .global __runCodelet_AttentionSoftmaxLargeQuerySmallKeyF16
    .type __runCodelet_AttentionSoftmaxLargeQuerySmallKeyF16, @function
    .global CODELET_SYMBOL(attention_softmax_large_query_small_key_f16)
    .type CODELET_SYMBOL(attention_softmax_large_query_small_key_f16), @function
__runCodelet_AttentionSoftmaxLargeQuerySmallKeyF16:
CODELET_SYMBOL(attention_softmax_large_query_small_key_f16):
    .native __runCodelet_AttentionSoftmaxLargeQuerySmallKeyF16
    .word ATTENTION_HEAD_DIMENSION
    .word ATTENTION_PADDED_HEAD_DIMENSION
    .word ATTENTION_KEY_BLOCK_COLUMNS
    .word ATTENTION_SMALL_QUERY_ROWS
    .word ATTENTION_LARGE_QUERY_ROWS
    .word ATTENTION_SMALL_KEY_ROWS
    .word ATTENTION_LARGE_KEY_ROWS
    br m10

// Codelet AttentionSoftmaxLargeQueryLargeKeyF16.
    .section .rodata.AttentionSoftmaxLargeQueryLargeKeyF16,"a",4
    .global AttentionSoftmaxLargeQueryLargeKeyF16
    .type AttentionSoftmaxLargeQueryLargeKeyF16, @object
AttentionSoftmaxLargeQueryLargeKeyF16:
    .word __runCodelet_AttentionSoftmaxLargeQueryLargeKeyF16
    .section .text.__runCodelet_AttentionSoftmaxLargeQueryLargeKeyF16,"ax",4
    .global __runCodelet_AttentionSoftmaxLargeQueryLargeKeyF16
    .type __runCodelet_AttentionSoftmaxLargeQueryLargeKeyF16, @function
    .global CODELET_SYMBOL(attention_softmax_large_query_large_key_f16)
    .type CODELET_SYMBOL(attention_softmax_large_query_large_key_f16), @function
__runCodelet_AttentionSoftmaxLargeQueryLargeKeyF16:
CODELET_SYMBOL(attention_softmax_large_query_large_key_f16):
    .native __runCodelet_AttentionSoftmaxLargeQueryLargeKeyF16
    .word ATTENTION_HEAD_DIMENSION
    .word ATTENTION_PADDED_HEAD_DIMENSION
    .word ATTENTION_KEY_BLOCK_COLUMNS
    .word ATTENTION_SMALL_QUERY_ROWS
    .word ATTENTION_LARGE_QUERY_ROWS
    .word ATTENTION_SMALL_KEY_ROWS
    .word ATTENTION_LARGE_KEY_ROWS
    br m10

// Codelet AttentionMergeSmallQuerySingleBlockF16.
    .section .rodata.AttentionMergeSmallQuerySingleBlockF16,"a",4
    .global AttentionMergeSmallQuerySingleBlockF16
    .type AttentionMergeSmallQuerySingleBlockF16, @object
AttentionMergeSmallQuerySingleBlockF16:
    .word __runCodelet_AttentionMergeSmallQuerySingleBlockF16
    .section .text.__runCodelet_AttentionMergeSmallQuerySingleBlockF16,"ax",4
    .global __runCodelet_AttentionMergeSmallQuerySingleBlockF16
    .type __runCodelet_AttentionMergeSmallQuerySingleBlockF16, @function
    .global CODELET_SYMBOL(attention_merge_small_query_single_block_f16)
    .type CODELET_SYMBOL(attention_merge_small_query_single_block_f16), @function
__runCodelet_AttentionMergeSmallQuerySingleBlockF16:
CODELET_SYMBOL(attention_merge_small_query_single_block_f16):
    .native __runCodelet_AttentionMergeSmallQuerySingleBlockF16
    .word ATTENTION_HEAD_DIMENSION
    .word ATTENTION_PADDED_HEAD_DIMENSION
    .word ATTENTION_KEY_BLOCK_COLUMNS
    .word ATTENTION_SMALL_QUERY_ROWS
    .word ATTENTION_LARGE_QUERY_ROWS
    .word ATTENTION_SMALL_KEY_ROWS
    .word ATTENTION_LARGE_KEY_ROWS
    br m10

// Codelet AttentionMergeSmallQueryInitialBlockF16.
    .section .rodata.AttentionMergeSmallQueryInitialBlockF16,"a",4
    .global AttentionMergeSmallQueryInitialBlockF16
    .type AttentionMergeSmallQueryInitialBlockF16, @object
AttentionMergeSmallQueryInitialBlockF16:
    .word __runCodelet_AttentionMergeSmallQueryInitialBlockF16
    .section .text.__runCodelet_AttentionMergeSmallQueryInitialBlockF16,"ax",4
    .global __runCodelet_AttentionMergeSmallQueryInitialBlockF16
    .type __runCodelet_AttentionMergeSmallQueryInitialBlockF16, @function
    .global CODELET_SYMBOL(attention_merge_small_query_initial_block_f16)
    .type CODELET_SYMBOL(attention_merge_small_query_initial_block_f16), @function
__runCodelet_AttentionMergeSmallQueryInitialBlockF16:
CODELET_SYMBOL(attention_merge_small_query_initial_block_f16):
    .native __runCodelet_AttentionMergeSmallQueryInitialBlockF16
    .word ATTENTION_HEAD_DIMENSION
    .word ATTENTION_PADDED_HEAD_DIMENSION
    .word ATTENTION_KEY_BLOCK_COLUMNS
    .word ATTENTION_SMALL_QUERY_ROWS
    .word ATTENTION_LARGE_QUERY_ROWS
    .word ATTENTION_SMALL_KEY_ROWS
    .word ATTENTION_LARGE_KEY_ROWS
    br m10

// Codelet AttentionMergeSmallQueryMiddleBlockF16.
    .section .rodata.AttentionMergeSmallQueryMiddleBlockF16,"a",4
    .global AttentionMergeSmallQueryMiddleBlockF16
    .type AttentionMergeSmallQueryMiddleBlockF16, @object
AttentionMergeSmallQueryMiddleBlockF16:
    .word __runCodelet_AttentionMergeSmallQueryMiddleBlockF16
    .section .text.__runCodelet_AttentionMergeSmallQueryMiddleBlockF16,"ax",4
    .global __runCodelet_AttentionMergeSmallQueryMiddleBlockF16
    .type __runCodelet_AttentionMergeSmallQueryMiddleBlockF16, @function
    .global CODELET_SYMBOL(attention_merge_small_query_middle_block_f16)
    .type CODELET_SYMBOL(attention_merge_small_query_middle_block_f16), @function
__runCodelet_AttentionMergeSmallQueryMiddleBlockF16:
CODELET_SYMBOL(attention_merge_small_query_middle_block_f16):
    .native __runCodelet_AttentionMergeSmallQueryMiddleBlockF16
    .word ATTENTION_HEAD_DIMENSION
    .word ATTENTION_PADDED_HEAD_DIMENSION
    .word ATTENTION_KEY_BLOCK_COLUMNS
    .word ATTENTION_SMALL_QUERY_ROWS
    .word ATTENTION_LARGE_QUERY_ROWS
    .word ATTENTION_SMALL_KEY_ROWS
    .word ATTENTION_LARGE_KEY_ROWS
    br m10

// Codelet AttentionMergeSmallQueryFinalBlockF16.
    .section .rodata.AttentionMergeSmallQueryFinalBlockF16,"a",4
    .global AttentionMergeSmallQueryFinalBlockF16
    .type AttentionMergeSmallQueryFinalBlockF16, @object
AttentionMergeSmallQueryFinalBlockF16:
    .word __runCodelet_AttentionMergeSmallQueryFinalBlockF16
    .section .text.__runCodelet_AttentionMergeSmallQueryFinalBlockF16,"ax",4
    .global __runCodelet_AttentionMergeSmallQueryFinalBlockF16
    .type __runCodelet_AttentionMergeSmallQueryFinalBlockF16, @function
    .global CODELET_SYMBOL(attention_merge_small_query_final_block_f16)
    .type CODELET_SYMBOL(attention_merge_small_query_final_block_f16), @function
__runCodelet_AttentionMergeSmallQueryFinalBlockF16:
CODELET_SYMBOL(attention_merge_small_query_final_block_f16):
    .native __runCodelet_AttentionMergeSmallQueryFinalBlockF16
    .word ATTENTION_HEAD_DIMENSION
    .word ATTENTION_PADDED_HEAD_DIMENSION
    .word ATTENTION_KEY_BLOCK_COLUMNS
    .word ATTENTION_SMALL_QUERY_ROWS
    .word ATTENTION_LARGE_QUERY_ROWS
    .word ATTENTION_SMALL_KEY_ROWS
    .word ATTENTION_LARGE_KEY_ROWS
    br m10

// Codelet AttentionMergeLargeQuerySingleBlockF16.
    .section .rodata.AttentionMergeLargeQuerySingleBlockF16,"a",4
    .global AttentionMergeLargeQuerySingleBlockF16
    .type AttentionMergeLargeQuerySingleBlockF16, @object
AttentionMergeLargeQuerySingleBlockF16:
    .word __runCodelet_AttentionMergeLargeQuerySingleBlockF16
    .section .text.__runCodelet_AttentionMergeLargeQuerySingleBlockF16,"ax",4
    .global __runCodelet_AttentionMergeLargeQuerySingleBlockF16
    .type __runCodelet_AttentionMergeLargeQuerySingleBlockF16, @function
    .global CODELET_SYMBOL(attention_merge_large_query_single_block_f16)
    .type CODELET_SYMBOL(attention_merge_large_query_single_block_f16), @function
__runCodelet_AttentionMergeLargeQuerySingleBlockF16:
CODELET_SYMBOL(attention_merge_large_query_single_block_f16):
    .native __runCodelet_AttentionMergeLargeQuerySingleBlockF16
    .word ATTENTION_HEAD_DIMENSION
    .word ATTENTION_PADDED_HEAD_DIMENSION
    .word ATTENTION_KEY_BLOCK_COLUMNS
    .word ATTENTION_SMALL_QUERY_ROWS
    .word ATTENTION_LARGE_QUERY_ROWS
    .word ATTENTION_SMALL_KEY_ROWS
    .word ATTENTION_LARGE_KEY_ROWS
    br m10

// Codelet AttentionMergeLargeQueryInitialBlockF16.
    .section .rodata.AttentionMergeLargeQueryInitialBlockF16,"a",4
    .global AttentionMergeLargeQueryInitialBlockF16
    .type AttentionMergeLargeQueryInitialBlockF16, @object
AttentionMergeLargeQueryInitialBlockF16:
    .word __runCodelet_AttentionMergeLargeQueryInitialBlockF16
    .section .text.__runCodelet_AttentionMergeLargeQueryInitialBlockF16,"ax",4
    .global __runCodelet_AttentionMergeLargeQueryInitialBlockF16
    .type __runCodelet_AttentionMergeLargeQueryInitialBlockF16, @function
    .global CODELET_SYMBOL(attention_merge_large_query_initial_block_f16)
    .type CODELET_SYMBOL(attention_merge_large_query_initial_block_f16), @function
__runCodelet_AttentionMergeLargeQueryInitialBlockF16:
CODELET_SYMBOL(attention_merge_large_query_initial_block_f16):
    .native __runCodelet_AttentionMergeLargeQueryInitialBlockF16
    .word ATTENTION_HEAD_DIMENSION
    .word ATTENTION_PADDED_HEAD_DIMENSION
    .word ATTENTION_KEY_BLOCK_COLUMNS
    .word ATTENTION_SMALL_QUERY_ROWS
    .word ATTENTION_LARGE_QUERY_ROWS
    .word ATTENTION_SMALL_KEY_ROWS
    .word ATTENTION_LARGE_KEY_ROWS
    br m10

// Codelet AttentionMergeLargeQueryMiddleBlockF16.
    .section .rodata.AttentionMergeLargeQueryMiddleBlockF16,"a",4
    .global AttentionMergeLargeQueryMiddleBlockF16
    .type AttentionMergeLargeQueryMiddleBlockF16, @object
AttentionMergeLargeQueryMiddleBlockF16:
    .word __runCodelet_AttentionMergeLargeQueryMiddleBlockF16
    .section .text.__runCodelet_AttentionMergeLargeQueryMiddleBlockF16,"ax",4
    .global __runCodelet_AttentionMergeLargeQueryMiddleBlockF16
    .type __runCodelet_AttentionMergeLargeQueryMiddleBlockF16, @function
    .global CODELET_SYMBOL(attention_merge_large_query_middle_block_f16)
    .type CODELET_SYMBOL(attention_merge_large_query_middle_block_f16), @function
__runCodelet_AttentionMergeLargeQueryMiddleBlockF16:
CODELET_SYMBOL(attention_merge_large_query_middle_block_f16):
    .native __runCodelet_AttentionMergeLargeQueryMiddleBlockF16
    .word ATTENTION_HEAD_DIMENSION
    .word ATTENTION_PADDED_HEAD_DIMENSION
    .word ATTENTION_KEY_BLOCK_COLUMNS
    .word ATTENTION_SMALL_QUERY_ROWS
    .word ATTENTION_LARGE_QUERY_ROWS
    .word ATTENTION_SMALL_KEY_ROWS
    .word ATTENTION_LARGE_KEY_ROWS
    br m10

// Codelet AttentionMergeLargeQueryFinalBlockF16.
    .section .rodata.AttentionMergeLargeQueryFinalBlockF16,"a",4
    .global AttentionMergeLargeQueryFinalBlockF16
    .type AttentionMergeLargeQueryFinalBlockF16, @object
AttentionMergeLargeQueryFinalBlockF16:
    .word __runCodelet_AttentionMergeLargeQueryFinalBlockF16
    .section .text.__runCodelet_AttentionMergeLargeQueryFinalBlockF16,"ax",4
    .global __runCodelet_AttentionMergeLargeQueryFinalBlockF16
    .type __runCodelet_AttentionMergeLargeQueryFinalBlockF16, @function
    .global CODELET_SYMBOL(attention_merge_large_query_final_block_f16)
    .type CODELET_SYMBOL(attention_merge_large_query_final_block_f16), @function
__runCodelet_AttentionMergeLargeQueryFinalBlockF16:
CODELET_SYMBOL(attention_merge_large_query_final_block_f16):
    .native __runCodelet_AttentionMergeLargeQueryFinalBlockF16
    .word ATTENTION_HEAD_DIMENSION
    .word ATTENTION_PADDED_HEAD_DIMENSION
    .word ATTENTION_KEY_BLOCK_COLUMNS
    .word ATTENTION_SMALL_QUERY_ROWS
    .word ATTENTION_LARGE_QUERY_ROWS
    .word ATTENTION_SMALL_KEY_ROWS
    .word ATTENTION_LARGE_KEY_ROWS
    br m10
