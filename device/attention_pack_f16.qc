// Attention packing codelets: query, key and value heads packed into padded
// blocks. The body words after each name carry the head dimension, the
// padded head dimension and the key block columns.

#ifndef ATTENTION_HEAD_DIMENSION
#error ATTENTION_HEAD_DIMENSION must be defined
#endif
#ifndef ATTENTION_PADDED_HEAD_DIMENSION
#error ATTENTION_PADDED_HEAD_DIMENSION must be defined
#endif
#ifndef ATTENTION_KEY_BLOCK_COLUMNS
#error ATTENTION_KEY_BLOCK_COLUMNS must be defined
#endif

// Codelet AttentionPackQueryF16.
    .section .text.__runCodelet_AttentionPackQueryF16,"ax",4
    .global __runCodelet_AttentionPackQueryF16
    .type __runCodelet_AttentionPackQueryF16, @function
__runCodelet_AttentionPackQueryF16:
    .native __runCodelet_AttentionPackQueryF16
    .word ATTENTION_HEAD_DIMENSION
    .word ATTENTION_PADDED_HEAD_DIMENSION
    .word ATTENTION_KEY_BLOCK_COLUMNS
    br m10

// Codelet AttentionPackKeyF16.
    .section .text.__runCodelet_AttentionPackKeyF16,"ax",4
    .global __runCodelet_AttentionPackKeyF16
    .type __runCodelet_AttentionPackKeyF16, @function
__runCodelet_AttentionPackKeyF16:
    .native __runCodelet_AttentionPackKeyF16
    .word ATTENTION_HEAD_DIMENSION
    .word ATTENTION_PADDED_HEAD_DIMENSION
    .word ATTENTION_KEY_BLOCK_COLUMNS
    br m10

// Codelet AttentionPackValueF16.
    .section .text.__runCodelet_AttentionPackValueF16,"ax",4
    .global __runCodelet_AttentionPackValueF16
    .type __runCodelet_AttentionPackValueF16, @function
__runCodelet_AttentionPackValueF16:
    .native __runCodelet_AttentionPackValueF16
    .word ATTENTION_HEAD_DIMENSION
    .word ATTENTION_PADDED_HEAD_DIMENSION
    .word ATTENTION_KEY_BLOCK_COLUMNS
    br m10
