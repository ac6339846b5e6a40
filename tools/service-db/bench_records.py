# Writes N records (argument 1) as service-db's JSON Lines in export order, for tools/service-db/bench.sh:
# a tenth recipients, a fifth packages, the rest items, every field shape among them.
import json,sys
n=int(sys.argv[1])
w=sys.stdout.write
R=max(1,n//10); P=max(1,n//5); I=n-R-P
def rid(k): return "r%08d"%k
def pid(k): return "p%08d"%k
for k in range(R):
    w(json.dumps({"kind":"recipient","version":1+k%3,"recipient_id":rid(k),"github_item_id":None,"shopify_customer_id":"gid://shopify/Customer/%d"%k,"extra_text_1":None,"discord_username":"user%d"%k,"discord_user_id":str(k),"unresolved_fields":["discord_user_id"] if k%2 else [],"extra_flagged_text":{"flag":k%2==0,"text":None},"extra_text_2":"","extra_text_3":None,"extra_text_4":None,"extra_text_5":None,"extra_list_1":[],"extra_list_2":["a","b"]},separators=(',',':'),ensure_ascii=False)+"\n")
for k in range(P):
    w(json.dumps({"kind":"package","version":1,"package_id":pid(k),"recipient_id":rid(k%R),"shipment_status":"Not Shipped","latest_note":None,"unresolved_fields":[]},separators=(',',':'))+"\n")
for k in range(I):
    w(json.dumps({"kind":"item","version":1+k%5,"item_id":"i%08d"%k,"package_id":pid(k%P),"display_name":"Thing %d"%k,"shopify_product_id":None if k%3==0 else "gid://shopify/Product/%d"%k,"image_hint":"https://example.com/%d.png"%k,"is_active":k%4!=0},separators=(',',':'))+"\n")
