// Attention unpacking codelet: one head's output back into row shards. The
// body word after the name carries the head dimension.

#ifndef ATTENTION_HEAD_DIMENSION
#error ATTENTION_HEAD_DIMENSION must be defined
#endif

// Codelet AttentionUnpackHeadF16.
    .section .text.__runCodelet_AttentionUnpackHeadF16,"ax",4
    .global __runCodelet_AttentionUnpackHeadF16
    .type __runCodelet_AttentionUnpackHeadF16, @function
__runCodelet_AttentionUnpackHeadF16:
    .native __runCodelet_AttentionUnpackHeadF16
    .word ATTENTION_HEAD_DIMENSION
    br m10
