# Writes records as service-db's JSON Lines in export order, for tools/service-db/bench.sh:
#   bench_records.py N            N records: a tenth recipients, a fifth packages, the rest items,
#                                 every field shape among them;
#   bench_records.py long BYTES   one item whose display_name holds BYTES bytes;
#   bench_records.py split BYTES  the same bytes of display names split into items of 1,000 bytes;
#   bench_records.py keys COUNT   one item line with COUNT extra keys (an import refuses it).
import json,sys
w=sys.stdout.write
def line(record): w(json.dumps(record,separators=(',',':'),ensure_ascii=False)+"\n")
def item(k,name,extra=None):
    record={"kind":"item","version":1,"item_id":"i%09d"%k,"package_id":"p","display_name":name,"shopify_product_id":None,"image_hint":None,"is_active":True}
    record.update(extra or {})
    return record
if sys.argv[1]=="long":
    line(item(0,"x"*int(sys.argv[2]))); sys.exit()
if sys.argv[1]=="split":
    for k in range(int(sys.argv[2])//1000): line(item(k,"x"*1000))
    sys.exit()
if sys.argv[1]=="keys":
    line(item(0,"",{"k%07d"%j:j for j in range(int(sys.argv[2]))})); sys.exit()
n=int(sys.argv[1])
R=max(1,n//10); P=max(1,n//5); I=n-R-P
def rid(k): return "r%08d"%k
def pid(k): return "p%08d"%k
for k in range(R):
    line({"kind":"recipient","version":1+k%3,"recipient_id":rid(k),"github_item_id":None,"shopify_customer_id":"gid://shopify/Customer/%d"%k,"extra_text_1":None,"discord_username":"user%d"%k,"discord_user_id":str(k),"unresolved_fields":["discord_user_id"] if k%2 else [],"extra_flagged_text":{"flag":k%2==0,"text":None},"extra_text_2":"","extra_text_3":None,"extra_text_4":None,"extra_text_5":None,"extra_list_1":[],"extra_list_2":["a","b"]})
for k in range(P):
    line({"kind":"package","version":1,"package_id":pid(k),"recipient_id":rid(k%R),"shipment_status":"Not Shipped","latest_note":None,"unresolved_fields":[]})
for k in range(I):
    line({"kind":"item","version":1+k%5,"item_id":"i%08d"%k,"package_id":pid(k%P),"display_name":"Thing %d"%k,"shopify_product_id":None if k%3==0 else "gid://shopify/Product/%d"%k,"image_hint":"https://example.com/%d.png"%k,"is_active":k%4!=0})
