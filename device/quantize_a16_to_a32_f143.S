// Quantisation kernel entries; each runs its codelet.

// Runs codelet QuantizeA16ToA32F143 on the command's buffers (the word after
// the name points at the codelet body).
    .section .text.vrk_stack_quantize_a16_to_a32_f143,"ax",4
    .global vrk_stack_quantize_a16_to_a32_f143
    .type vrk_stack_quantize_a16_to_a32_f143, @function
vrk_stack_quantize_a16_to_a32_f143:
    .native vrk_stack_quantize_a16_to_a32_f143
    .word __runCodelet_QuantizeA16ToA32F143
    br m10

// Runs codelet QuantizeReblockA16ToA32F143 on the command's buffers (the word after
// the name points at the codelet body).
    .section .text.vrk_stack_quantize_reblock_a16_to_a32_f143,"ax",4
    .global vrk_stack_quantize_reblock_a16_to_a32_f143
    .type vrk_stack_quantize_reblock_a16_to_a32_f143, @function
vrk_stack_quantize_reblock_a16_to_a32_f143:
    .native vrk_stack_quantize_reblock_a16_to_a32_f143
    .word __runCodelet_QuantizeReblockA16ToA32F143
    br m10
