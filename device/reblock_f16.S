// Row reblocking of FP16 activations.

// Reblocks C16 block pieces into balanced A16 row shards.
    .section .text.vrk_stack_reblock_f16_c16_to_a16,"ax",4
    .global vrk_stack_reblock_f16_c16_to_a16
    .type vrk_stack_reblock_f16_c16_to_a16, @function
vrk_stack_reblock_f16_c16_to_a16:
    .native vrk_stack_reblock_f16_c16_to_a16
    br m10

// Reblocks A16 row shards into other A16 row shards.
    .section .text.vrk_stack_reblock_f16_a16_to_a16,"ax",4
    .global vrk_stack_reblock_f16_a16_to_a16
    .type vrk_stack_reblock_f16_a16_to_a16, @function
vrk_stack_reblock_f16_a16_to_a16:
    .native vrk_stack_reblock_f16_a16_to_a16
    br m10
